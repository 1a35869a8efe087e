// A backup run or a restore killed at an arbitrary point (SIGKILL of a child process):
// the backup folder keeps only valid content-addressed files and the next run completes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "backup/restore.h"
#include "platform/platform.h"
#include "tests/backup/backup_support.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// The child side: runs backups (or restores) on the data folder it is given, forever.
TEST(BackupChild, Loop) {
  std::string root = platform::getEnv("ORVANTA_BACKUP_CHILD_ROOT");
  if (root.empty()) GTEST_SKIP() << "only as a child process of the kill tests";
  auto app = openServices(pathFrom(root));
  ASSERT_TRUE(app);
  ArchiveStore::Transaction((*app)->store).settings().ExportDir = platform::getEnv("ORVANTA_BACKUP_CHILD_DOCS");
  bool restore = platform::getEnv("ORVANTA_BACKUP_CHILD_MODE") == "restore";
  for (int i = 0;; ++i) {
    if (restore) {
      (void)restoreLocalSnapshot(platform::systemFileSystem(), (*app)->store.root / "BackupDocumenti",
                                 (*app)->store.root / ("Ripristino-child-" + std::to_string(i)));
    } else {
      // New contents each time, so that objects and manifests keep being written. Filed
      // whole, by a rename, as the program files its documents: a kill while the bytes
      // are written must not leave a truncated document for the next run to refuse.
      fs::path docs = pathFrom((*app)->store.settings().ExportDir);
      fs::path writing = docs.parent_path() / "child-document.tmp";
      writeFile(writing, documentJPEG(kPhotoKind, 1000 + i));
      fs::rename(writing, docs / ("FOTO CHILD " + std::to_string(i) + ".jpg"));
      (void)(*app)->backups.snapshotBackup();
    }
  }
}

void killChildren(Office& office, const std::string& mode, int rounds) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self);
  std::mt19937 rng(20260504);
  std::uniform_int_distribution<int> delay(5, 400);
  for (int i = 0; i < rounds; ++i) {
    ChildProcess child({self->string(), "--gtest_filter=BackupChild.Loop"},
                       {{"ORVANTA_BACKUP_CHILD_ROOT", office.root().string()},
                        {"ORVANTA_BACKUP_CHILD_DOCS", office.docs().string()},
                        {"ORVANTA_BACKUP_CHILD_MODE", mode}},
                       office.dir() / "child.out", office.dir() / "child.err");
    // The random point is counted from the moment the child runs its test, so that a slow
    // start on a loaded machine does not turn every kill into one before any work.
    test::eventually(
        [&] {
          std::error_code ec;
          auto size = std::filesystem::file_size(office.dir() / "child.out", ec);
          return !ec && size > 0;
        },
        test::kPatience);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    child.signal(SIGKILL);
    child.wait(std::chrono::seconds(10));
    ASSERT_TRUE(backupFolderSound(office.backup(), true)) << "after kill " << i;
  }
}

TEST(BackupKill, KilledRunsLeaveOnlyValidFilesAndTheNextRunCompletes) {
  Office office;
  for (int i = 0; i < 20; ++i) office.addPractice("Nome" + std::string(1, static_cast<char>('A' + i)), "Cognome", i);
  killChildren(office, "backup", 12);
  ASSERT_TRUE(fs::is_directory(office.backup() / "objects")) << "the children did no work";
  auto r = office.app().backups.snapshotBackup();
  ASSERT_TRUE(r.verified()) << r.status.Reason << " " << (r.error ? r.error->message() : "");
  EXPECT_TRUE(backupFolderSound(office.backup()));
}

TEST(BackupKill, KilledRestoresLeaveTheBackupIntact) {
  Office office;
  for (int i = 0; i < 20; ++i) office.addPractice("Nome" + std::string(1, static_cast<char>('A' + i)), "Cognome", i);
  ASSERT_TRUE(office.app().backups.snapshotBackup().verified());
  auto before = folderContents(office.backup());
  killChildren(office, "restore", 8);
  EXPECT_EQ(folderContents(office.backup()), before);
  auto r = office.app().backups.snapshotBackup();
  ASSERT_TRUE(r.verified()) << r.status.Reason;
  EXPECT_TRUE(backupFolderSound(office.backup()));
  auto dir = office.app().backups.restoreLocalBackup();
  ASSERT_TRUE(dir);
  EXPECT_EQ(folderContents(*dir).size(), 41u);
}

}  // namespace
}  // namespace ov::test
