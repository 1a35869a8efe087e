// Every file operation of each storage operation failed in turn: the operation is run once
// to count its creates, writes, flushes, closes, renames, links, removes, stats and reads,
// then once more for every N with the N-th of them failing (a failed link, stat or removal
// of a name already gone has a way around it, so the operation then succeeds). After each failure nothing acknowledged is lost, the old
// archive and documents are whole and readable, no half-written file is left to be taken
// for a whole one, and the same operation, repeated, succeeds.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "tests/support/services.h"
#include "archive/shared_archive.h"
#include "backup/restore.h"
#include "backup/snapshot.h"
#include "practice/atomic.h"
#include "practice/document_check.h"
#include "practice/naming.h"
#include "tests/backup/backup_support.h"
#include "tests/capture/practice_support.h"
#include "tests/support/faulty_file_system.h"

namespace fs = std::filesystem;

namespace ov::test {
namespace {

constexpr std::string_view kRequestID = "0123456789abcdef0123456789abcdef";

// The office before each operation: two practices in the archive (so that the archive file
// and its previous copy both exist), on this PC or in the shared archive of the documents
// folder, and one verified backup.
struct Scene {
  FaultyFileSystem files;  // counts nothing until failAt is called
  Office office{files};
  std::vector<Job> acknowledged;  // practices the office has been told are saved
  std::string removing;           // the practice a removal takes out (Anna Bianchi's)
  bool keptDocuments = false;     // a removal said it kept the practice's documents
  std::map<std::string, std::string> backupBefore;
  fs::path archive;

  explicit Scene(bool shared) {
    archive = office.app().store.jobsFile;
    if (shared) {
      fs::create_directories(office.docs() / kSharedArchiveFolder);
      archive = office.docs() / kSharedArchiveFolder / "archive.json";
      writeFile(archive, "[]");
      ArchiveStore::Transaction(office.app().store).settings().SharedArchive = true;
    }
    acknowledged.push_back(office.addPractice("Anna", "Bianchi", 1));
    acknowledged.push_back(office.addPractice("Luca", "Verdi", 2));
    EXPECT_TRUE(office.app().backups.snapshotBackup().verified());
    backupBefore = folderContents(office.backup());
  }
  Services& app() { return office.app(); }
};

// Whatever failed: the archive on disk parses and holds every acknowledged practice, with
// sound documents; the list in memory is the one on disk; every document in the folder is
// whole; no temporary file is left behind anywhere.
void expectNothingLost(Scene& s, const std::string& label) {
  auto text = readFile(s.archive);
  auto list = parseArchive(text);
  ASSERT_TRUE(list) << label << ": archive.json does not parse";
  std::set<std::string> ids;
  for (const Job& j : *list) ids.insert(j.ID);
  for (const Job& j : s.acknowledged) {
    EXPECT_TRUE(ids.contains(j.ID)) << label << ": practice " << j.Surname << " lost";
  }
  for (const Job& j : *list) {
    EXPECT_TRUE(snapshotJPEG(s.office.docs(), j.PhotoFilename)) << label << ": " << j.PhotoFilename;
    EXPECT_TRUE(snapshotJPEG(s.office.docs(), j.SignatureFilename)) << label << ": " << j.SignatureFilename;
  }
  {
    ArchiveStore::Transaction held(s.app().store);
    EXPECT_EQ(archiveText(held.jobs()), archiveText(*list)) << label << ": memory and disk differ";
  }
  for (const auto& e : fs::recursive_directory_iterator(s.office.dir().path())) {
    std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".orvanta-") && name.ends_with(".tmp")) << label << ": left " << e.path();
    if (e.is_regular_file() && e.path().parent_path() == s.office.docs() && name.ends_with(".jpg")) {
      EXPECT_TRUE(snapshotJPEG(s.office.docs(), name)) << label << ": half-written " << name;
    }
  }
}

struct Operation {
  const char* name;
  bool shared;  // on the shared archive
  // Runs the operation; true when it reports success.
  std::function<bool(Scene&)> run;
  // What must hold after the operation has succeeded (after a retry, or at once).
  std::function<void(Scene&, const std::string& label)> done;
};

Upload upload() {
  Upload u;
  u.surname = "Neri";
  u.name = "Ugo";
  u.requestID = std::string(kRequestID);
  return u;
}

bool createPractice(Scene& s) {
  auto job = s.app().practices.makeJob(upload().request());
  if (job) s.acknowledged.push_back(*job);
  return job.has_value();
}

// The practice of the request is in the archive once.
void onePractice(Scene& s, const std::string& label) {
  auto list = parseArchive(readFile(s.archive));
  ASSERT_TRUE(list) << label;
  int found = 0;
  for (const Job& j : *list) found += j.RequestID == kRequestID;
  EXPECT_EQ(found, 1) << label;
}

// Removes the first practice; true once it is out of the archive with its documents gone
// (a removal that kept them says so, and they stay whole).
bool removePractice(Scene& s) {
  if (s.removing.empty()) s.removing = s.acknowledged.front().ID;
  const std::string id = s.removing;
  auto listed = [&] {
    const std::vector<Job> list = s.app().store.jobList();
    return std::any_of(list.begin(), list.end(), [&](const Job& j) { return j.ID == id; });
  };
  if (!listed()) return true;  // removed by an earlier attempt
  auto r = s.app().practices.deleteJob(id);
  if (!listed()) std::erase_if(s.acknowledged, [&](const Job& j) { return j.ID == id; });
  if (!r && r.error().message().find("conservati nella cartella documenti") != std::string::npos) s.keptDocuments = true;
  return r.has_value();
}

void practiceRemoved(Scene& s, const std::string& label) {
  auto list = parseArchive(readFile(s.archive));
  ASSERT_TRUE(list) << label;
  EXPECT_EQ(list->size(), 1u) << label;
  for (const char* name : {"FOTO ANNA BIANCHI.jpg", "FIRMA ANNA BIANCHI.jpg"}) {
    if (s.keptDocuments) {
      EXPECT_TRUE(!fs::exists(s.office.docs() / name) || snapshotJPEG(s.office.docs(), name)) << label << ": " << name;
    } else {
      EXPECT_FALSE(fs::exists(s.office.docs() / name)) << label << ": " << name << " left";
    }
  }
}

const Operation kOperations[] = {
    {"practice creation", false, createPractice, onePractice},
    {"practice creation on the shared archive", true, createPractice, onePractice},
    {"archive save", false,
     [](Scene& s) {
       Job j = writePracticeDocuments(s.office.docs(), "Ugo", "Neri", 3);
       ArchiveStore::Transaction held(s.app().store);
       held.jobs().push_back(j);
       if (auto st = held.saveJobs(); !st) {
         held.jobs().pop_back();
         return false;
       }
       s.acknowledged.push_back(j);
       return true;
     },
     [](Scene& s, const std::string& label) {
       auto loaded = loadArchiveWithBackup(s.app().store.jobsFile);
       ASSERT_TRUE(loaded) << label;
       EXPECT_FALSE(loaded->fromPrevious) << label;
       EXPECT_EQ(loaded->jobs.size(), 3u) << label;
     }},
    {"single save", false,
     [](Scene& s) {
       ArchiveStore::Transaction held(s.app().store);
       return s.app().practices.saveSingleWithReceipt(held, kRequestID, "Ugo", "Neri", kPhotoKind,
                                                  documentJPEG(kPhotoKind, 9)).has_value();
     },
     [](Scene& s, const std::string& label) {
       auto bytes = snapshotJPEG(s.office.docs(), safeFilename("Ugo", "Neri", 1).photo);
       ASSERT_TRUE(bytes) << label;
       EXPECT_EQ(*bytes, documentJPEG(kPhotoKind, 9)) << label;
     }},
    {"backup run", false,
     [](Scene& s) {
       writePracticeDocuments(s.office.docs(), "Ugo", "Neri", 3);
       return s.app().backups.snapshotBackup().verified();
     },
     [](Scene& s, const std::string& label) {
       EXPECT_TRUE(backupFolderSound(s.office.backup())) << label;
       auto dir = restoreLocalSnapshot(platform::systemFileSystem(), s.office.backup(),
                                       s.office.root() / "verifica");
       EXPECT_TRUE(dir) << label;
       EXPECT_TRUE(fs::exists(s.office.root() / "verifica" / safeFilename("Ugo", "Neri", 1).photo)) << label;
       fs::remove_all(s.office.root() / "verifica");
     }},
    {"practice removal", false, removePractice, practiceRemoved},
    {"practice removal on the shared archive", true, removePractice, practiceRemoved},
    {"restore", false,
     [](Scene& s) { return s.app().backups.restoreLocalBackup().has_value(); },
     [](Scene& s, const std::string& label) {
       auto folders = restoreFolders(s.office.root());
       ASSERT_EQ(folders.size(), 1u) << label;
       auto restored = folderContents(s.office.root() / *folders.begin());
       auto originals = folderContents(s.office.docs());
       originals["archive.json"] = readFile(s.app().store.jobsFile);
       EXPECT_EQ(restored, originals) << label;
     }},
};

TEST(FileFaults, EveryFailedFileOperationLosesNothingAndARetrySucceeds) {
  using ::testing::Test;
  for (const Operation& op : kOperations) {
    int total = 0;
    {
      Scene s(op.shared);
      s.files.failAt(0);
      ASSERT_TRUE(op.run(s)) << op.name;
      total = s.files.count();
      op.done(s, op.name);
    }
    ASSERT_GT(total, 0) << op.name;
    Test::RecordProperty(op.name, total);
    for (int n = 1; n <= total; ++n) {
      Scene s(op.shared);
      s.files.failAt(n);
      bool succeeded = op.run(s);
      auto ops = s.files.operations();
      std::string label = std::string(op.name) + ", failing operation " + std::to_string(n) + " of " +
                          std::to_string(total) + " (" + (n <= static_cast<int>(ops.size()) ? ops[n - 1] : "?") + ")";
      ASSERT_TRUE(s.files.failed()) << label;
      // The failures the services get past: a refused hard link is what FAT and some shares
      // do (the previous copy is then written as a copy); a failed look at the archive
      // file's identity makes it a file not seen before (read, proved sound and copied);
      // a failed removal is of a temporary name that a rename has already taken. The
      // operation succeeds, and leaves nothing behind.
      if (ops[n - 1].starts_with("link ") || ops[n - 1].starts_with("stat ") ||
          ops[n - 1].starts_with("remove .orvanta-")) {
        EXPECT_TRUE(succeeded) << label << ": no way around the failure";
        op.done(s, label);
        expectNothingLost(s, label);
        continue;
      }
      EXPECT_FALSE(succeeded) << label << ": failure reported as success";
      expectNothingLost(s, label);
      if (std::string(op.name) == "restore") {
        EXPECT_TRUE(restoreFolders(s.office.root()).empty()) << label;
      }
      if (std::string(op.name) != "backup run") {
        EXPECT_EQ(folderContents(s.office.backup()), s.backupBefore) << label << ": backup changed";
      } else {
        EXPECT_TRUE(backupFolderSound(s.office.backup())) << label;
      }
      s.files.failAt(0);
      ASSERT_TRUE(op.run(s)) << label << ": the retry failed";
      op.done(s, label + ", after the retry");
      expectNothingLost(s, label + ", after the retry");
    }
  }
}

}  // namespace
}  // namespace ov::test
