// The real program against what an office's PC and a hostile tablet network can do to its
// documents: a burst of uploads that announce huge images while the process has little
// memory, and a documents folder whose disk is full or read-only while a practice is filed.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/capture/practice_support.h"
#include "tests/process/process_harness.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

constexpr const char* kDesktop = "http://127.0.0.1:18885";

// The program's own address-space size (kB) from /proc, 0 when unknown.
long virtualSizeKB(int pid) {
  std::string status = readFile(cat("/proc/", pid, "/status"));
  size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 7));
}

// A process started under a wrapper command (the wrapper execs the program), waited for
// until its health reply answers.
struct Wrapped {
  Orvanta o;
  std::unique_ptr<ChildProcess> proc;

  bool start(std::vector<std::string> argv) {
    argv.push_back(o.binary());
    proc = std::make_unique<ChildProcess>(argv, o.env(), o.dir() / "stdout.txt", o.dir() / "stderr.txt");
    return eventually([&] { return proc->running() && curl(cat(kDesktop, "/api/health"), {"--max-time", "1"}).status == 200; },
                      std::chrono::seconds(60));
  }
  std::string captureKey() {
    auto v = parseJSON(readFile(o.root() / "config.json"));
    return v && v->is_object() ? std::string(v->get_object().at("capture_key").get_string()) : std::string();
  }
  ~Wrapped() {
    if (proc && proc->running()) {
      proc->signal(SIGTERM);
      proc->wait(std::chrono::seconds(30));
    }
  }
};

// A progressive 4:4:4 JPEG of one colour: a few hundred kilobytes that announce
// 4,896 × 4,896 pixels.
std::string bombJPEG(const fs::path& dir) {
  fs::path out = dir / "bomb.jpg";
  auto r = runProcess({"/usr/bin/convert", "-size", "4896x4896", "xc:#7f8a90", "-interlace", "JPEG", "-sampling-factor",
                       "1x1", "-quality", "100", out.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readFile(out);
}

// The answers of `n` analyses of the same body sent at once, each on its own connection.
struct Burst {
  int ok = 0, busy = 0;
  std::vector<std::string> others;  // "status body" of every other answer
};

Burst analyzeBurst(const std::string& key, const fs::path& body, int n) {
  Burst b;
  std::mutex mu;
  std::vector<std::thread> burst;
  for (int i = 0; i < n; ++i) {
    burst.emplace_back([&] {
      auto r = curl(cat(kDesktop, "/api/analyze"), {"--max-time", "240", "-X", "POST", "-H", "Authorization: Bearer " + key,
                                                    "-H", "Content-Type: application/json", "--data-binary",
                                                    "@" + body.string()});
      std::lock_guard l(mu);
      if (r.status == 200) {
        ++b.ok;
      } else if (r.status == 503) {
        ++b.busy;
        EXPECT_NE(r.body.find("Server occupato: troppe immagini in elaborazione, riprovare tra poco"), std::string::npos)
            << r.body;
      } else {
        b.others.push_back(cat(r.status, " ", r.body));
      }
    });
  }
  for (auto& t : burst) t.join();
  return b;
}

fs::path bombBody(Wrapped& w) {
  std::string bomb = bombJPEG(w.o.dir().path());
  EXPECT_FALSE(bomb.empty());
  fs::path body = w.o.dir() / "bomb.json";
  JsonWriter j;
  j.beginObject().field("photo", jpegDataURL(bomb)).endObject();
  writeFile(body, j.text());
  return body;
}

TEST(DecodeBombs, ABurstUnderAMemoryLimitLeavesTheProcessServingAndAnswersEveryRequest) {
  ASSERT_TRUE(haveCommand("prlimit"));
  Wrapped w;
  fs::path body = bombBody(w);
  // The limit: what the idle process maps, plus the stacks of 64 request threads and room
  // for a few decodes of such an image (each holds some 170 MB), far from 64 of them. Two
  // malloc arenas keep the address space close to what is really allocated.
  w.o.env()["MALLOC_ARENA_MAX"] = "2";
  long idle = 0;
  {
    Orvanta probe(std::map<std::string, std::string>{{"MALLOC_ARENA_MAX", "2"}});
    ASSERT_TRUE(probe.start());
    idle = virtualSizeKB(probe.process()->pid());
    probe.stop();
  }
  ASSERT_GT(idle, 0);
  long limitBytes = (idle + 1'700'000) * 1024;
  ASSERT_TRUE(w.start({"/usr/bin/prlimit", cat("--as=", limitBytes), "--"})) << readFile(w.o.dir() / "stderr.txt");
  Burst b = analyzeBurst(w.captureKey(), body, 64);
  RecordProperty("analyses_answered_200", b.ok);
  RecordProperty("analyses_answered_503", b.busy);
  EXPECT_TRUE(b.others.empty()) << b.others.size() << " other answers, first: " << (b.others.empty() ? "" : b.others[0]);
  EXPECT_EQ(b.ok + b.busy, 64);
  EXPECT_GT(b.ok, 0);
  ASSERT_TRUE(w.proc->running()) << readFile(w.o.dir() / "stderr.txt");
  EXPECT_EQ(curl(cat(kDesktop, "/api/health"), {"--max-time", "10"}).status, 200);
}

// With the allocator's defaults (an arena per thread, each reserving its own address space)
// a 3 GB address space runs out in the middle of decodes: a decode that finds no memory is
// the PC's passing state, answered 503 "Server occupato…" as a spent budget is, which the
// tablet sends again; never 400, which would make the operator redo a sound photo.
TEST(DecodeBombs, MemoryRunningOutInTwoBurstsAnswersOnlyServedOrBusy) {
  if (test::kUnderSanitizer) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space this test caps";
  ASSERT_TRUE(haveCommand("prlimit"));
  Wrapped w;
  fs::path body = bombBody(w);
  ASSERT_TRUE(w.start({"/usr/bin/prlimit", "--as=3000000000", "--"})) << readFile(w.o.dir() / "stderr.txt");
  std::string key = w.captureKey();
  int served = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(cat("round ", round));
    Burst b = analyzeBurst(key, body, 32);
    RecordProperty(cat("round_", round, "_answered_200"), b.ok);
    RecordProperty(cat("round_", round, "_answered_503"), b.busy);
    EXPECT_TRUE(b.others.empty()) << b.others.size() << " other answers, first: "
                                  << (b.others.empty() ? "" : b.others[0]);
    EXPECT_EQ(b.ok + b.busy, 32);
    served += b.ok;
    ASSERT_TRUE(w.proc->running()) << readFile(w.o.dir() / "stderr.txt") << w.o.log();
    EXPECT_EQ(curl(cat(kDesktop, "/api/health"), {"--max-time", "10"}).status, 200);
  }
  EXPECT_GT(served, 0);
}

TEST(FilingFaults, FullOrReadOnlyDiskAnswersARetryableStatusInItalian) {
  ASSERT_TRUE(haveCommand("unshare"));
  struct Case {
    const char* what;
    const char* spoil;  // run on the mounted documents folder before the program starts
    const char* message;
  } cases[] = {
      {"full disk", "/bin/dd if=/dev/zero of=\"$D/riempimento\" bs=4k count=1000 2>/dev/null; true",
       "Spazio su disco esaurito sul PC: liberare spazio e riprovare ("},
      // The archive's lock file in the folder is the first thing written.
      {"read-only disk", "/bin/mount -o remount,ro \"$D\"",
       "Archivio non raggiungibile o occupato: Disco del PC in sola lettura: salvataggio impossibile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wrapped w;
    fs::path docs = w.o.dir() / "Documents" / "RINNOVO PATENTE";
    fs::create_directories(docs);
    // The documents folder on a small file system of its own, in a mount namespace of the
    // program alone.
    std::string script = cat("D=\"$1\"; shift; /bin/mount -t tmpfs -o size=256k tmpfs \"$D\" || exit 9; ", c.spoil,
                             "; exec \"$@\"");
    if (!w.start({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", docs.string()})) {
      GTEST_SKIP() << "no private mount namespace here: " << readFile(w.o.dir() / "stderr.txt");
    }
    Upload u;
    fs::path body = w.o.dir() / "job.json";
    writeFile(body, u.json());
    auto r = curl(cat(kDesktop, "/api/jobs"), {"--max-time", "60", "-X", "POST", "-H",
                                                "Authorization: Bearer " + w.captureKey(), "-H",
                                                "Content-Type: application/json", "--data-binary", "@" + body.string()});
    EXPECT_EQ(r.status, 503) << r.body;
    auto v = parseJSON(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    EXPECT_TRUE(std::string(v->get_object().at("error").get_string()).starts_with(c.message)) << r.body;
    // Nothing was recorded, and the program goes on serving.
    auto list = curl(cat(kDesktop, "/api/jobs"), {"-H", "Authorization: Bearer " + std::string(
                                                       parseJSON(readFile(w.o.root() / "config.json"))
                                                           ->get_object().at("admin_key").get_string())});
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"total\":0"), std::string::npos) << list.body;
  }
}

}  // namespace
}  // namespace ov::test
