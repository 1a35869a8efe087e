// The move of the documents to another folder, cut short at every step: by the move's own
// crash seam (as a killed process would leave it), by each file operation failing in turn,
// and by a disk that fills up. After each cut every document is readable, byte for byte, in
// the folder the saved settings name; a restart (new services over the same data folder)
// resumes the move from its journal and completes it, after which the old folder holds none
// of the documents, the new one all of them, and a backup run is complete.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/folder_move.h"
#include "practice/settings.h"
#include "tests/backup/backup_support.h"
#include "tests/support/faulty_file_system.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

// A file system whose disk holds `room` more bytes of writes: past it a write fails as a
// full disk does (half written, errDiskFull), until room is given again.
class FullDisk final : public platform::FileSystem {
 public:
  std::atomic<long long> room{1ll << 40};

  Result<std::unique_ptr<platform::WritableFile>> createNew(const fs::path& path, unsigned mode) override {
    auto f = base_.createNew(path, mode);
    if (!f) return f;
    return std::unique_ptr<platform::WritableFile>(new File(*this, std::move(*f)));
  }
  Status renameReplace(const fs::path& from, const fs::path& to) override { return base_.renameReplace(from, to); }
  Status moveNoReplace(const fs::path& from, const fs::path& to) override { return base_.moveNoReplace(from, to); }
  Status hardLink(const fs::path& existing, const fs::path& link) override { return base_.hardLink(existing, link); }
  Status makeOwnerDirs(const fs::path& path) override { return base_.makeOwnerDirs(path); }
  Status removeFile(const fs::path& path) override { return base_.removeFile(path); }
  Result<platform::FileIdentity> identity(const fs::path& path) override { return base_.identity(path); }
  Result<std::string> readRegular(const fs::path& path, std::uint64_t limit) override {
    return base_.readRegular(path, limit);
  }
  Result<std::string> readWhole(const fs::path& path) override { return base_.readWhole(path); }

 private:
  class File final : public platform::WritableFile {
   public:
    File(FullDisk& disk, std::unique_ptr<platform::WritableFile> f) : disk_(disk), f_(std::move(f)) {}
    Status write(std::string_view data) override {
      long long left = disk_.room.fetch_sub(static_cast<long long>(data.size()));
      if (left < static_cast<long long>(data.size())) {
        (void)f_->write(data.substr(0, data.size() / 2));
        return fail(Error("write: no space left on device", errDiskFull));
      }
      return f_->write(data);
    }
    Status flush() override { return f_->flush(); }
    Status close() override { return f_->close(); }

   private:
    FullDisk& disk_;
    std::unique_ptr<platform::WritableFile> f_;
  };
  platform::FileSystem& base_ = platform::systemFileSystem();
};

// An office whose documents folder "Vecchia" holds `n` practices, and the folder "Nuova"
// they move to. The services can be built again over the same data folder, as a restart.
class Move {
 public:
  explicit Move(int n, platform::FileSystem& files = platform::systemFileSystem()) : files_(&files) {
    fs::create_directories(from());
    fs::create_directories(to());
    start();
    {
      ArchiveStore::Transaction held(app_->store);
      held.settings().ExportDir = pathText(from());
      EXPECT_TRUE(held.saveConfig().has_value());
      for (int i = 0; i < n; ++i) {
        Job j = writePracticeDocuments(from(), cat("Nome", i), cat("Cognome", i), i + 1);
        held.jobs().push_back(j);
      }
      EXPECT_TRUE(held.saveJobs().has_value());
    }
    for (const Job& j : app_->store.jobList()) {
      originals_[j.PhotoFilename] = readFile(from() / j.PhotoFilename);
      originals_[j.SignatureFilename] = readFile(from() / j.SignatureFilename);
    }
  }

  fs::path from() const { return dir_ / "Vecchia"; }
  fs::path to() const { return dir_ / "Nuova"; }
  Services& app() { return *app_; }
  FolderMove& move() { return *move_; }

  // A restart: the services built again over the same data folder, through `files`.
  void restart(platform::FileSystem* files = nullptr) {
    if (files != nullptr) files_ = files;
    move_.reset();
    app_.reset();
    start();
  }

  // The folder the saved settings name (what a new start would use).
  fs::path savedFolder() const {
    auto s = parseSettings(readFile(dir_ / "data" / "config.json"));
    EXPECT_TRUE(s.has_value());
    return s ? pathFrom(s->ExportDir) : fs::path();
  }

  // Every document readable, byte for byte, in the folder the settings name.
  ::testing::AssertionResult wholeWhereNamed() const {
    fs::path where = savedFolder();
    for (const auto& [name, bytes] : originals_) {
      std::error_code ec;
      if (!fs::is_regular_file(where / name, ec)) return ::testing::AssertionFailure() << name << " missing in " << where;
      if (readFile(where / name) != bytes) return ::testing::AssertionFailure() << name << " differs in " << where;
    }
    return ::testing::AssertionSuccess();
  }

  // The move is over: the new folder named and holding every document, none left in the
  // old one, no journal, no temporary file.
  ::testing::AssertionResult completed() const {
    if (savedFolder() != to()) return ::testing::AssertionFailure() << "settings name " << savedFolder();
    if (auto whole = wholeWhereNamed(); !whole) return whole;
    for (const auto& [name, bytes] : originals_) {
      if (fs::exists(from() / name)) return ::testing::AssertionFailure() << name << " left in the old folder";
    }
    if (fs::exists(dir_ / "data" / std::string(kFolderMoveJournal))) return ::testing::AssertionFailure() << "journal left";
    for (const auto& e : fs::directory_iterator(to())) {
      if (pathText(e.path().filename()).starts_with(".orvanta-")) {
        return ::testing::AssertionFailure() << "temporary left: " << e.path();
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::size_t documents() const { return originals_.size(); }

 private:
  void start() {
    auto a = openServices(dir_ / "data", *files_);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    app_ = std::move(*a);
    move_ = std::make_unique<FolderMove>(app_->store, *files_);
  }

  TempDir dir_;
  platform::FileSystem* files_;
  std::unique_ptr<Services> app_;
  std::unique_ptr<FolderMove> move_;
  std::map<std::string, std::string> originals_;
};

// Starts a move to the new folder and waits for it.
Status moveAll(Move& m) {
  if (auto s = m.move().start(pathText(m.to())); !s) return s;
  m.move().join();
  if (m.move().progress().State != "done") return fail(m.move().progress().Message);
  return ok();
}

TEST(FolderMove, MovesEveryDocumentAndTheBackupStaysComplete) {
  Move m(5);
  EXPECT_EQ(surveyDocuments(m.app().store.jobList(), m.from()).Practices, 5);
  EXPECT_EQ(surveyDocuments(m.app().store.jobList(), m.from()).Documents, 10);
  ASSERT_TRUE(moveAll(m));
  EXPECT_TRUE(m.completed());
  FolderMoveProgress p = m.move().progress();
  EXPECT_EQ(p.Total, 10);
  EXPECT_EQ(p.Done, 10);
  EXPECT_EQ(p.Message, "Spostamento completato: i documenti di 5 pratiche sono nella nuova cartella.");
  EXPECT_EQ(m.app().store.exportDirectory(), pathText(m.to()));
  EXPECT_EQ(surveyDocuments(m.app().store.jobList(), m.from()).Practices, 0);
  EXPECT_TRUE(m.app().backups.snapshotBackup().verified());
}

TEST(FolderMove, ACrashAtEveryStepLeavesEveryDocumentWhereTheSettingsNameItAndARestartFinishes) {
  std::vector<std::string> steps;
  {
    Move probe(3);
    probe.move().crashAt = [&](std::string_view step) {
      steps.emplace_back(step);
      return false;
    };
    ASSERT_TRUE(moveAll(probe));
  }
  // copy and rename of each of the 6 documents, the switch, the removal of each, the end.
  ASSERT_EQ(steps.size(), 6u * 2 + 1 + 6 + 1);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    Move m(3);
    std::size_t seen = 0;
    m.move().crashAt = [&](std::string_view) { return seen++ == k; };
    ASSERT_TRUE(m.move().start(pathText(m.to())));
    m.move().join();
    EXPECT_TRUE(m.wholeWhereNamed()) << "crash at " << steps[k];
    m.restart();
    EXPECT_TRUE(m.wholeWhereNamed()) << "after the restart, crash at " << steps[k];
    m.move().join();  // the start-up's resume, if the test's restart made one
    ASSERT_TRUE(m.move().resume()) << steps[k];
    m.move().join();
    EXPECT_EQ(m.move().progress().State, "done") << steps[k] << ": " << m.move().progress().Message;
    EXPECT_TRUE(m.completed()) << "crash at " << steps[k];
    EXPECT_TRUE(m.app().backups.snapshotBackup().verified()) << steps[k];
  }
}

TEST(FolderMove, EachFailedFileOperationStopsTheMoveWithNothingLostAndResumingFinishesIt) {
  FaultyFileSystem counting;
  int total = 0;
  {
    Move probe(2, counting);
    counting.failAt(0);
    ASSERT_TRUE(moveAll(probe));
    total = counting.count();
  }
  ASSERT_GT(total, 20);
  for (int n = 1; n <= total; ++n) {
    FaultyFileSystem files;
    Move m(2, files);
    files.failAt(n);
    auto started = m.move().start(pathText(m.to()));
    ASSERT_TRUE(started);
    m.move().join();
    std::string label = cat("operation ", n, " of ", total);
    EXPECT_TRUE(m.wholeWhereNamed()) << label;
    files.failAt(0);
    if (m.move().progress().State != "done") {
      EXPECT_EQ(m.move().progress().State, "failed") << label;
      EXPECT_FALSE(m.move().progress().Message.empty()) << label;
      EXPECT_EQ(m.move().progress().Message.find("Errore simulato"), std::string::npos) << label;
      m.restart();
      m.move().join();
      if (m.move().progress().State != "done") {
        ASSERT_TRUE(m.move().resume()) << label;
        m.move().join();
      }
    }
    EXPECT_EQ(m.move().progress().State, "done") << label << ": " << m.move().progress().Message;
    EXPECT_TRUE(m.completed()) << label;
  }
}

TEST(FolderMove, AFullDiskStopsTheCopyInItalianAndTheMoveFinishesOnceThereIsRoom) {
  FullDisk disk;
  Move m(4, disk);
  disk.room = static_cast<long long>(readFile(m.from() / m.app().store.jobList()[0].PhotoFilename).size()) * 3;
  ASSERT_TRUE(m.move().start(pathText(m.to())));
  m.move().join();
  FolderMoveProgress p = m.move().progress();
  EXPECT_EQ(p.State, "failed");
  EXPECT_EQ(p.Phase, "copy");
  EXPECT_TRUE(p.Message.starts_with("Spazio su disco esaurito durante lo spostamento: libera spazio")) << p.Message;
  EXPECT_NE(p.Message.find("I documenti restano leggibili nella cartella attuale."), std::string::npos) << p.Message;
  EXPECT_EQ(p.Message.find("no space"), std::string::npos);
  EXPECT_NE(p.Detail.find("no space left on device"), std::string::npos) << p.Detail;
  EXPECT_EQ(m.savedFolder(), m.from());
  EXPECT_TRUE(m.wholeWhereNamed());
  for (const auto& e : fs::directory_iterator(m.to())) {
    EXPECT_FALSE(pathText(e.path().filename()).starts_with(".orvanta-")) << e.path();
  }
  // Once there is room again, the backup finds every document where the settings name it.
  disk.room = 1ll << 40;
  EXPECT_TRUE(m.app().backups.snapshotBackup().verified());
  ASSERT_TRUE(m.move().resume());
  m.move().join();
  EXPECT_TRUE(m.completed());
}

TEST(FolderMove, APracticeFiledDuringTheCopyIsMovedToo) {
  Move m(2);
  bool added = false;
  m.move().crashAt = [&](std::string_view step) {
    if (step.starts_with("copy ") && !added) {
      added = true;
      Job j = writePracticeDocuments(m.from(), "Tardiva", "Pratica", 99);
      ArchiveStore::Transaction held(m.app().store);
      held.jobs().push_back(j);
      EXPECT_TRUE(held.saveJobs().has_value());
    }
    return false;
  };
  ASSERT_TRUE(moveAll(m));
  EXPECT_TRUE(m.completed());
  EXPECT_TRUE(fs::exists(m.to() / "FOTO TARDIVA PRATICA.jpg"));
  EXPECT_FALSE(fs::exists(m.from() / "FOTO TARDIVA PRATICA.jpg"));
  EXPECT_EQ(m.move().progress().Total, 6);
}

TEST(FolderMove, RefusalsAndADifferentDocumentOfTheSameNameStopTheMoveWithNothingLost) {
  Move m(2);
  {
    ArchiveStore::Transaction held(m.app().store);
    held.settings().SharedArchive = true;
  }
  auto refused = m.move().start(pathText(m.to()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Archivio unico attivo: cambio cartella bloccato");
  {
    ArchiveStore::Transaction held(m.app().store);
    held.settings().SharedArchive = false;
  }
  auto same = m.move().start(pathText(m.from()) + "/");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "La nuova cartella è quella attuale: nessun documento da spostare.");
  fs::create_directory_symlink(m.from(), m.to().parent_path() / "Alias");
  auto alias = m.move().start(pathText(m.to().parent_path() / "Alias"));
  ASSERT_FALSE(alias);
  EXPECT_TRUE(alias.error().message().starts_with("La nuova cartella è la stessa cartella attuale")) << alias.error().message();

  std::string name = m.app().store.jobList()[1].PhotoFilename;
  writeFile(m.to() / name, "altro documento");
  ASSERT_TRUE(m.move().start(pathText(m.to())));
  m.move().join();
  EXPECT_EQ(m.move().progress().State, "failed");
  EXPECT_TRUE(m.move().progress().Message.starts_with("Spostamento fermato: un documento non è stato copiato"));
  EXPECT_NE(m.move().progress().Detail.find(name), std::string::npos);
  EXPECT_TRUE(m.wholeWhereNamed());
  EXPECT_EQ(readFile(m.to() / name), "altro documento");
  // A second move waits for this one to be resumed or given up.
  auto second = m.move().start(pathText(m.to()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Uno spostamento interrotto attende: riprendilo o annullalo prima.");

  // Given up: the copies it made go, the new folder's own file stays, the journal goes.
  ASSERT_TRUE(m.move().cancel());
  EXPECT_EQ(readFile(m.to() / name), "altro documento");
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(m.to())) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, 1u);
  EXPECT_FALSE(fs::exists(m.move().journalPath()));
  EXPECT_EQ(m.savedFolder(), m.from());
  EXPECT_TRUE(m.wholeWhereNamed());
}

TEST(FolderMove, CancelIsRefusedOnceTheNewFolderIsInUse) {
  Move m(2);
  m.move().crashAt = [](std::string_view step) { return step.starts_with("remove "); };
  ASSERT_TRUE(m.move().start(pathText(m.to())));
  m.move().join();
  EXPECT_EQ(m.savedFolder(), m.to());
  EXPECT_TRUE(m.wholeWhereNamed());
  m.restart();
  m.move().crashAt = nullptr;
  auto refused = m.move().cancel();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("La nuova cartella è già in uso")) << refused.error().message();
  ASSERT_TRUE(m.move().resume());
  m.move().join();
  EXPECT_TRUE(m.completed());
}

TEST(FolderMove, AnUnreadableJournalStopsNothingAndCanBeGivenUp) {
  Move m(1);
  writeFile(m.move().journalPath(), "{not json");
  ASSERT_TRUE(m.move().resume());
  m.move().join();
  EXPECT_EQ(m.move().progress().State, "failed");
  EXPECT_EQ(m.move().progress().Message, "Il registro dello spostamento dei documenti non è leggibile: contatta l'assistenza.");
  EXPECT_TRUE(m.wholeWhereNamed());
  ASSERT_TRUE(m.move().cancel());
  EXPECT_FALSE(fs::exists(m.move().journalPath()));
  EXPECT_FALSE(m.move().resume());
  EXPECT_TRUE(m.wholeWhereNamed());
}

}  // namespace
}  // namespace ov::test
