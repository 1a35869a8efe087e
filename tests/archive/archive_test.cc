/*
 * Checks the functions that turn a list of practices into archive text and back, and those that
 * load and save that text with a previous copy beside it. Saving first reads the present archive,
 * keeps its bytes as archive.json.previous, then replaces the file; loading falls back to that
 * copy when the archive is damaged or missing. The failure tests make a save break off and then
 * check that the old bytes are whole and no temporary file is left. The remaining tests cover the
 * bounded read, the atomic write and the removal of stale temporaries.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "practice/atomic.h"
#include "practice/job.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Builds a practice whose ID is 14 zeros and a two-digit number: 7 gives 0000000000000007. Keep n
// between 0 and 99, or the ID is no longer 16 characters. Warnings and RequestID stay empty, so
// tests set them where they matter.
Job sampleJob(int n) {
  Job j;
  j.ID = cat("00000000000000", n < 10 ? "0" : "", n);
  j.Surname = "Rossi";
  j.Name = "Mario";
  j.CreatedAt = "2026-12-18T09:44:59Z";
  j.PhotoFilename = "FOTO MARIO ROSSI.jpg";
  j.SignatureFilename = "FIRMA MARIO ROSSI.jpg";
  j.PhotoBytes = 31000;
  j.SignatureBytes = 9000;
  return j;
}

TEST(ArchiveText, GoldenBytes) {
  // An empty list has no line break between its brackets.
  EXPECT_EQ(archiveText({}), "[]");
  Job a = sampleJob(1);
  Job b = sampleJob(2);
  b.Surname = "<D'Amico & Figli>";
  b.Name = "Anna\xE2\x80\xA8Maria\xFF";
  b.Warnings = {"Foto scura", "Contrasto basso"};
  b.RequestID = "Req-ABC";
  // The two records show both forms of the optional fields: without warnings the member is still
  // written, as null, whereas an empty RequestID leaves client_request_id out altogether.
  EXPECT_EQ(archiveText({a, b}),
            "[\n"
            "  {\n"
            "    \"id\": \"0000000000000001\",\n"
            "    \"surname\": \"Rossi\",\n"
            "    \"name\": \"Mario\",\n"
            "    \"created_at\": \"2026-12-18T09:44:59Z\",\n"
            "    \"photo_filename\": \"FOTO MARIO ROSSI.jpg\",\n"
            "    \"signature_filename\": \"FIRMA MARIO ROSSI.jpg\",\n"
            "    \"photo_bytes\": 31000,\n"
            "    \"signature_bytes\": 9000,\n"
            "    \"warnings\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"0000000000000002\",\n"
            "    \"surname\": \"\\u003cD'Amico \\u0026 Figli\\u003e\",\n"
            "    \"name\": \"Anna\\u2028Maria\\ufffd\",\n"
            "    \"created_at\": \"2026-12-18T09:44:59Z\",\n"
            "    \"photo_filename\": \"FOTO MARIO ROSSI.jpg\",\n"
            "    \"signature_filename\": \"FIRMA MARIO ROSSI.jpg\",\n"
            "    \"photo_bytes\": 31000,\n"
            "    \"signature_bytes\": 9000,\n"
            "    \"warnings\": [\n"
            "      \"Foto scura\",\n"
            "      \"Contrasto basso\"\n"
            "    ],\n"
            "    \"client_request_id\": \"Req-ABC\"\n"
            "  }\n"
            "]");
}

// Readers accept null as an empty list, ignore unknown members, take an empty object as a practice
// with default values, and read 12.0 as a whole number. A top level that is not a list, an element
// that is not an object, or a number given as a string fails the whole parse.
TEST(ParseArchive, AcceptsWhatReadersMustAccept) {
  struct Case {
    const char* text;
    bool ok;
    size_t count;
  } cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {R"([{"id":"a","extra":{"x":1}},{}])", true, 2},
      {R"([{"photo_bytes":12.0}])", true, 1},
      {R"({"id":"a"})", false, 0},
      {R"([1])", false, 0},
      {R"([{"photo_bytes":"12"}])", false, 0},
      {"[", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseArchive(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    }
  }
  auto r = parseArchive(R"([{"id":"x","warnings":["w"],"client_request_id":"R"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].ID, "x");
  EXPECT_EQ((*r)[0].Warnings, std::vector<std::string>{"w"});
  EXPECT_EQ((*r)[0].RequestID, "R");
}

// The list mixes practices with and without the optional fields, so it also shows that warnings
// written as null are read back as an empty list.
TEST(ArchiveRoundTrip, WriteThenReadGivesTheSameList) {
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(sampleJob(i));
  jobs[3].Warnings = {"a", "b"};
  jobs[4].RequestID = "r";
  auto back = parseArchive(archiveText(jobs));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, jobs);
}

// The load table: the archive file, its previous copy, and what a start gets.
TEST(LoadArchiveWithBackup, PreviousCopyOnlyWhenTheArchiveIsDamagedOrMissing) {
  const std::string good = archiveText({sampleJob(1)});
  // Holds two practices where the archive holds one, so the count alone tells which file was
  // loaded.
  const std::string goodPrev = archiveText({sampleJob(1), sampleJob(2)});
  struct Case {
    const char* name;
    std::optional<std::string> archive, previous;
    bool ok;
    size_t count;
    bool fromPrevious;
    bool notFound;  // the error is the archive's own file-not-found
  } cases[] = {
      {"sound archive", good, "garbage", true, 1, false, false},
      {"first start", std::nullopt, std::nullopt, true, 0, false, false},
      {"damaged archive, sound previous", "{not json", goodPrev, true, 2, true, false},
      {"missing archive, sound previous", std::nullopt, goodPrev, true, 2, true, false},
      {"damaged both", "{not json", "also bad", false, 0, false, false},
      {"missing archive, damaged previous", std::nullopt, "bad", false, 0, false, true},
      {"damaged archive, missing previous", "[{]", std::nullopt, false, 0, false, false},
      {"null archive", "null", std::nullopt, true, 0, false, false},
  };
  // In the first case the previous copy is garbage and the load still succeeds: a sound archive is
  // enough. With neither file present the result is an empty list, not an error.
  for (const auto& c : cases) {
    TempDir dir;
    fs::path p = dir / "archive.json";
    if (c.archive) writeFile(p, *c.archive);
    if (c.previous) writeFile(dir / "archive.json.previous", *c.previous);
    auto r = loadArchiveWithBackup(p);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->jobs.size(), c.count) << c.name;
      EXPECT_EQ(r->fromPrevious, c.fromPrevious) << c.name;
    } else {
      // When neither file can be used, the error describes the archive and not its copy. So a
      // missing archive with a damaged copy gives file-not-found, and a damaged archive with a
      // missing copy must not.
      EXPECT_EQ(r.error().is(errFileNotFound), c.notFound) << c.name << ": " << r.error().message();
      if (c.notFound) {
        EXPECT_NE(r.error().message().find("archive.json"), std::string::npos) << r.error().message();
        EXPECT_EQ(r.error().message().find(".previous"), std::string::npos) << r.error().message();
      }
    }
    // Loading never writes.
    EXPECT_EQ(c.archive.has_value(), fs::exists(p)) << c.name;
  }
}

TEST(WriteArchiveWithBackup, PreviousCopyHoldsTheExactOldBytes) {
  TempDir dir;
  fs::path p = dir / "archive.json";
  fs::path prev = dir / "archive.json.previous";
  // The first save finds no archive, so there is nothing to keep and no previous copy appears.
  ASSERT_TRUE(writeArchiveWithBackup(platform::systemFileSystem(), p, {sampleJob(1)}));
  EXPECT_EQ(readFile(p), archiveText({sampleJob(1)}));
  EXPECT_FALSE(fs::exists(prev));

  ASSERT_TRUE(writeArchiveWithBackup(platform::systemFileSystem(), p, {sampleJob(1), sampleJob(2)}));
  EXPECT_EQ(readFile(prev), archiveText({sampleJob(1)}));

  // Bytes of another writer's formatting are kept exactly; null becomes a list.
  const std::string foreign = "null";
  // The text null is a valid archive, so the save goes ahead. The copy must be these four bytes
  // and not a reformatted [].
  writeFile(p, foreign);
  ASSERT_TRUE(writeArchiveWithBackup(platform::systemFileSystem(), p, {}));
  EXPECT_EQ(readFile(prev), foreign);
  EXPECT_EQ(readFile(p), "[]");
  // The replaced file is readable and writable by its owner only (0600), whatever the mode of the
  // file that stood there.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The save parses the archive before it touches anything. If it copied first, the damaged bytes
// would replace the previous copy, which is still sound here.
TEST(WriteArchiveWithBackup, DamagedArchiveIsNeverOverwritten) {
  TempDir dir;
  fs::path p = dir / "archive.json";
  writeFile(p, "[{\"id\":");
  writeFile(dir / "archive.json.previous", "[]");
  auto r = writeArchiveWithBackup(platform::systemFileSystem(), p, {sampleJob(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Archivio danneggiato: salvataggio bloccato");
  EXPECT_EQ(readFile(p), "[{\"id\":");
  EXPECT_EQ(readFile(dir / "archive.json.previous"), "[]");
}

TEST(WriteArchiveWithBackup, FailedSaveInReadOnlyFolderLeavesFilesWhole) {
  // Root may write into a folder without write permission, so the save would succeed and the test
  // would fail for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root; the file-size test covers this";
  TempDir dir;
  fs::path folder = dir / "ro";
  fs::create_directory(folder);
  fs::path p = folder / "archive.json";
  ASSERT_TRUE(writeArchiveWithBackup(platform::systemFileSystem(), p, {sampleJob(1)}));
  const std::string before = readFile(p);
  // Read and search permission let the save read the archive, but creating, renaming or deleting
  // an entry in the folder fails.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = writeArchiveWithBackup(platform::systemFileSystem(), p, {sampleJob(1), sampleJob(2)});
  // Write permission comes back before the checks, so that the files in the folder can be deleted
  // again afterwards.
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(p), before);
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvanta-")) << e.path();
  }
}

// A write cut short by the file-size limit (as a full disk would): the old archive
// stays whole and no temporary file is left.
TEST(WriteArchiveWithBackup, WriteCutByFileSizeLimitLeavesOldFileWhole) {
  TempDir dir;
  fs::path p = dir / "archive.json";
  ASSERT_TRUE(writeArchiveWithBackup(platform::systemFileSystem(), p, {sampleJob(1)}));
  const std::string before = readFile(p);
  std::vector<Job> many;
  // The remainder keeps the numbers between 0 and 99, as sampleJob needs. 200 practices are far
  // larger than the one-practice file plus 100 bytes allowed below.
  for (int i = 0; i < 200; ++i) many.push_back(sampleJob(i % 100));
  // The file-size limit would hold for the rest of the process, so it is set in a child, which
  // reports through its exit code: 3 for a refused save, 0 for a successful one.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Without this the signal would end the child in the middle of the write, before the save
    // could remove its temporary file and return an error.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {};
    // Leaves room for a full copy of the old archive, so it is the new text that gets cut.
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(before.size() + 100);
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto r = writeArchiveWithBackup(platform::systemFileSystem(), p, many);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Fails if a signal ended the child, in which case the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(readFile(p), before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvanta-")) << e.path();
  }
}

// The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99, and an empty file
// passes with a limit of 0. Too large and missing are different errors, so callers can tell them
// apart.
TEST(ReadBoundedLocal, Limits) {
  TempDir dir;
  writeFile(dir / "f", std::string(100, 'x'));
  EXPECT_EQ(readBoundedLocal(dir / "f", 100).value().size(), 100u);
  auto over = readBoundedLocal(dir / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "File oltre il limite consentito");
  auto missing = readBoundedLocal(dir / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errFileNotFound));
  writeFile(dir / "empty", "");
  EXPECT_EQ(readBoundedLocal(dir / "empty", 0).value(), "");
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  fs::path p = dir / "x.json";
  ASSERT_TRUE(atomicWrite(p, "one"));
  // The second write meets an existing file and must replace it. The single entry counted below
  // shows that neither write left its temporary behind.
  ASSERT_TRUE(atomicWrite(p, "two"));
  EXPECT_EQ(readFile(p), "two");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  // The folder must exist already; atomicWrite reports an error instead of creating it.
  auto r = atomicWrite(dir / "missing-folder" / "x", "y");
  EXPECT_FALSE(r);
}

TEST(CleanupAtomicTemps, RemovesOnlyStaleTemporaries) {
  TempDir dir;
  // Taken once and used both for setting the ages and for the cleanup call, so the 24-hour row is
  // exactly 24 hours old. That row is removed, which makes the limit inclusive, and the 23-hour
  // one stays.
  auto now = std::chrono::system_clock::now();
  auto setAge = [&](const fs::path& p, std::chrono::seconds age) {
    auto t = std::chrono::file_clock::from_sys(now - age);
    fs::last_write_time(p, t);
  };
  // Past the age limit, a name must both start with .orvanta- and end in .tmp, and belong to a
  // file: the later rows break one of these conditions each and stay, however old.
  struct Case {
    std::string name;
    bool folder;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".orvanta-123.tmp", false, std::chrono::hours(23), false},
      {".orvanta-124.tmp", false, std::chrono::hours(24), true},
      {".orvanta-125.tmp", false, std::chrono::hours(48), true},
      {".orvanta-126.tmp", true, std::chrono::hours(48), false},
      {".orvanta-127.txt", false, std::chrono::hours(48), false},
      {"x.orvanta-128.tmp", false, std::chrono::hours(48), false},
      {"archive.json", false, std::chrono::hours(48), false},
  };
  for (const auto& c : cases) {
    fs::path p = dir / c.name;
    if (c.folder) {
      fs::create_directory(p);
    } else {
      writeFile(p, "x");
    }
    // Comes after the entry is created, because creating it sets its time to the present.
    setAge(p, c.age);
  }
  // A symbolic link with the temporary naming is never followed nor removed.
  writeFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / ".orvanta-129.tmp");
  auto r = cleanupAtomicTemps(dir.path(), now);
  ASSERT_TRUE(r);
  // The two are the files aged 24 and 48 hours.
  EXPECT_EQ(*r, 2);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::is_symlink(dir / ".orvanta-129.tmp"));
  // A folder that does not exist is an error, not a count of zero.
  EXPECT_FALSE(cleanupAtomicTemps(dir / "nope", now));
}

}  // namespace
}  // namespace ov
