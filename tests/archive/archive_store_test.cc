// The archive store's saves: the bytes they write (pinned by a fixture written by the
// plain writer), the previous copy made by a hard link of a file the store wrote itself or
// by a copy where links are refused, and a file changed by hand, or by another PC, between
// two saves, which is read and copied as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/store.h"
#include "practice/atomic.h"
#include "practice/job.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The practices of the fixture archive-golden.json, in its order.
std::vector<Job> goldenJobs() {
  std::vector<Job> out;
  auto add = [&](std::string id, std::string surname, std::string name, std::string stem) {
    Job j;
    j.ID = std::move(id);
    j.Surname = std::move(surname);
    j.Name = std::move(name);
    j.CreatedAt = "2026-12-18T09:44:59Z";
    j.PhotoFilename = "FOTO " + stem + ".jpg";
    j.SignatureFilename = "FIRMA " + stem + ".jpg";
    j.PhotoBytes = 31000 + static_cast<std::int64_t>(out.size());
    j.SignatureBytes = 9000;
    out.push_back(std::move(j));
    return &out.back();
  };
  add("0123456789abcdef", "Rossi", "Mario", "MARIO ROSSI");
  add("1123456789abcdef", "D'Amico & <Figli>", "Anna\xE2\x80\xA8Maria", "ANNA MARIA D'AMICO FIGLI")->Warnings = {
      "Foto scura", "Contrasto \"basso\"\\"};
  add("2123456789abcdef", "Niccol\xC3\xB2", "Jos\xC3\xA9", "JOSE NICCOLO (2)")->RequestID =
      "0123456789ABCDEF0123456789abcdef";
  add("3123456789abcdef", "Bianchi", "Luca\xE2\x80\xA9", "LUCA BIANCHI")->Warnings = {};
  add("4123456789abcdef", "Verdi", "Ugo\tTab", "UGO VERDI")->RequestID = "01234567-89ab-cdef-0123-456789abcdef";
  return out;
}

std::string goldenBytes() { return readFile(fs::path(ORVANTA_FIXTURES) / "archive-golden.json"); }

struct Store {
  explicit Store(platform::FileSystem& files = platform::systemFileSystem()) : store(dir.path(), clock, wake, files) {
    test::ScopedEnv home("USERPROFILE", pathText(dir / "home"));
    EXPECT_TRUE(store.open());
  }
  // Appends (or, with `index`, replaces) a practice and saves.
  Status save(const std::vector<Job>& list) {
    ArchiveStore::Transaction held(store);
    held.jobs() = list;
    return held.saveJobs();
  }
  fs::path file() const { return store.jobsFile; }
  fs::path previous() const { return pathFrom(pathText(store.jobsFile) + ".previous"); }

  TempDir dir;
  SystemClock clock;
  WakeSignal wake;
  ArchiveStore store;
};

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(ArchiveStoreSave, BytesAreThoseOfThePlainWriter) {
  const auto golden = goldenJobs();
  ASSERT_EQ(archiveText(golden), goldenBytes());
  ASSERT_EQ(parseArchive(goldenBytes()).value(), golden);

  Store s;
  std::vector<Job> list;
  std::string before;
  EXPECT_TRUE(s.save(list));
  EXPECT_EQ(readFile(s.file()), "[]");
  for (const Job& j : golden) {
    before = readFile(s.file());
    list.push_back(j);
    ASSERT_TRUE(s.save(list));
    EXPECT_EQ(readFile(s.file()), archiveText(list));
    EXPECT_EQ(readFile(s.previous()), before);
  }
  EXPECT_EQ(readFile(s.file()), goldenBytes());

  // A changed record, one removed from the middle, then every one: each file as the plain
  // writer has it, and the previous copy the file before.
  list[1].Warnings.push_back("Sfondo non uniforme");
  list[3].Warnings.clear();
  for (auto change : {0, 1, 2}) {
    if (change == 1) list.erase(list.begin() + 2);
    if (change == 2) list.clear();
    before = readFile(s.file());
    ASSERT_TRUE(s.save(list));
    EXPECT_EQ(readFile(s.file()), archiveText(list)) << change;
    EXPECT_EQ(readFile(s.previous()), before) << change;
  }
  EXPECT_EQ(readFile(s.file()), "[]");

  // Invalid UTF-8 in memory is written as the plain writer writes it.
  Job odd = golden[0];
  odd.Name = "Mar\xFFio";
  ASSERT_TRUE(s.save({odd}));
  EXPECT_EQ(readFile(s.file()), archiveText({odd}));
}

// A save that fails at each of its file operations in turn, then saves of other lists:
// every file written is the plain writer's text of its list.
TEST(ArchiveStoreSave, SavesAfterAFailedOneWriteTheirOwnList) {
  const auto golden = goldenJobs();
  for (int n = 1; n <= 7; ++n) {
    test::FaultyFileSystem files;
    Store s(files);
    ASSERT_TRUE(s.save({golden[0], golden[1], golden[2]}));
    files.failAt(n);
    std::vector<Job> changed = {golden[0], golden[3], golden[2], golden[4]};
    changed[2].Warnings = {"Foto scura"};
    (void)s.save(changed);
    files.failAt(0);
    for (const auto& list : {std::vector<Job>{golden[0], golden[1], golden[2], golden[4]}, changed, golden}) {
      ASSERT_TRUE(s.save(list)) << n;
      EXPECT_EQ(readFile(s.file()), archiveText(list)) << n;
    }
  }
}

TEST(ArchiveStoreSave, PreviousCopyIsTheFormerFileItselfOrACopyWhereLinksAreRefused) {
  const auto golden = goldenJobs();
  for (bool refuse : {false, true}) {
    test::FaultyFileSystem files;
    if (refuse) files.refuse("link ");
    Store s(files);
    ASSERT_TRUE(s.save({golden[0]}));
    ASSERT_TRUE(s.save({golden[0], golden[1]}));
    std::string former = readFile(s.file());
    ino_t formerInode = inodeOf(s.file());
    files.failAt(0);  // the count starts here
    ASSERT_TRUE(s.save(golden)) << refuse;
    EXPECT_EQ(readFile(s.previous()), former) << refuse;
    EXPECT_EQ(readFile(s.file()), goldenBytes()) << refuse;
    EXPECT_EQ(inodeOf(s.previous()) == formerInode, !refuse) << refuse;
    // The file this store wrote is not read again: the previous copy comes from the link
    // (or, refused, from the texts kept), and a new file is written once.
    // The looks at the file's identity before and after are no reads.
    auto ops = files.operations();
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("read "); }), 0)
        << refuse;
    std::erase_if(ops, [](const std::string& o) { return o.starts_with("stat "); });
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0], "link archive.json") << refuse;
    EXPECT_EQ(ops.back(), "rename archive.json") << refuse;
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const std::string& o) { return o.starts_with("write "); }),
              refuse ? 2 : 1);
    for (const auto& e : fs::directory_iterator(s.dir.path())) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
    }
  }
}

TEST(ArchiveStoreSave, FileChangedByHandBetweenTwoSavesIsReadAndCopied) {
  const auto golden = goldenJobs();
  struct Case {
    const char* name;
    std::string handBytes;  // what the hand leaves in the file
    bool sound;
  };
  // The same size as the file the store wrote, and its modification time put back: only
  // the change time (and the file's number, for a replacement) tells them apart.
  std::string same = archiveText({golden[0], golden[1]});
  std::string edited = same;
  edited[edited.find("Rossi")] = 'B';
  std::string damaged = same;
  damaged[0] = '{';
  const Case cases[] = {
      {"emptied and reformatted by hand", "[\n]\n", true},
      {"edited in place, same size", edited, true},
      {"damaged in place, same size", damaged, false},
  };
  for (const Case& c : cases) {
    test::FaultyFileSystem files;
    Store s(files);
    ASSERT_TRUE(s.save({golden[0]}));
    ASSERT_TRUE(s.save({golden[0], golden[1]}));
    struct stat st {};
    ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
    {
      // In place, as an editor that rewrites the file does.
      FILE* f = std::fopen(s.file().c_str(), "r+");
      ASSERT_NE(f, nullptr);
      std::fwrite(c.handBytes.data(), 1, c.handBytes.size(), f);
      std::fclose(f);
      if (c.handBytes.size() < same.size()) fs::resize_file(s.file(), c.handBytes.size());
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, s.file().c_str(), times, 0), 0);
    }
    std::string previousBefore = readFile(s.previous());
    files.failAt(0);
    auto saved = s.save(golden);
    if (!c.sound) {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().message(), "Archivio danneggiato: salvataggio bloccato") << c.name;
      EXPECT_EQ(readFile(s.file()), c.handBytes) << c.name;
      EXPECT_EQ(readFile(s.previous()), previousBefore) << c.name;
      continue;
    }
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
    EXPECT_EQ(readFile(s.previous()), c.handBytes) << c.name;
    EXPECT_EQ(readFile(s.file()), goldenBytes()) << c.name;
    // The hand's file was copied, not linked.
    auto ops = files.operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "link archive.json"), 0) << c.name;
  }
}

}  // namespace
}  // namespace ov
