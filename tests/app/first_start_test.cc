// A calm first start: the default documents folder exists and takes files before the first
// request, and a move of the documents that a killed process left half done is resumed when
// the App is built.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "archive/folder_move.h"
#include "practice/documents_folder.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Builds real App objects in a temporary folder and checks what the start leaves on disk. Each
// test points USERPROFILE at that folder first, so the default documents folder falls inside it
// and not in the profile of whoever runs the tests. The middle test calls `prepareDefaultExport`
// directly to cover paths that must stay untouched; the last builds an App twice on one data
// folder, with an interrupted move staged in between.
TEST(FirstStart, TheDefaultDocumentsFolderIsMadeAndWritableBeforeAnyRequest) {
  TempDir dir;
  ScopedEnv profile("USERPROFILE", dir.path().string());
  fs::path docs = dir / "Documents" / "RINNOVO PATENTE";
  ASSERT_FALSE(fs::exists(dir / "Documents"));
  auto app = createAppIn(dir / "data");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(fs::is_directory(docs));
  EXPECT_TRUE(fs::is_empty(docs));  // the probe left nothing
  // The mask drops special bits outside the nine ordinary ones; 0750 leaves full access to the
  // owner, read and traverse to the group, nothing to others.
  EXPECT_EQ(fs::status(docs).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_TRUE(validateDocumentFolder((*app)->store.exportDirectory()));
  EXPECT_EQ((*app)->folderMonitor.check((*app)->store.exportDirectory(), SysTime::clock::now()).State, "writable");
}

TEST(FirstStart, OnlyTheDefaultFolderIsMadeNeverACustomOne) {
  struct Case {
    const char* what;
    std::string folder;  // relative to the test folder, or absolute
    bool made;
  };
  TempDir dir;
  ScopedEnv profile("USERPROFILE", dir.path().string());
  const Case cases[] = {
      {"the default", (dir / "Documents" / "RINNOVO PATENTE").string(), true},
      {"the default, written otherwise", (dir / "Documents" / "." / "RINNOVO PATENTE" / "").string(), true},
      {"a custom folder", (dir / "Altrove" / "RINNOVO PATENTE").string(), false},
      {"a network path", "\\\\SERVER\\Condivisione\\RINNOVO PATENTE", false},
      {"none", "", false},
  };
  for (const auto& c : cases) {
    // Each case starts without the default folder; otherwise the one made for the first row would
    // make the second pass by itself.
    fs::remove_all(dir / "Documents");
    // Leaving a custom, network or empty path alone counts as success, not as an error.
    EXPECT_TRUE(prepareDefaultExport(c.folder)) << c.what;
    if (!c.folder.empty() && !c.folder.starts_with("\\\\")) {
      EXPECT_EQ(fs::is_directory(c.folder), c.made) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "Altrove"));
  // A default folder that cannot be made is reported, not created elsewhere.
  fs::remove_all(dir / "Documents");
  // A regular file in the parent's place makes it impossible to create the folder below it.
  writeFile(dir / "Documents", "a file where the folder goes");
  auto blocked = prepareDefaultExport((dir / "Documents" / "RINNOVO PATENTE").string());
  EXPECT_FALSE(blocked);
}

TEST(FirstStart, AMoveLeftHalfDoneIsResumedWhenTheAppIsBuilt) {
  TempDir dir;
  ScopedEnv profile("USERPROFILE", dir.path().string());
  fs::path root = dir / "data";
  fs::path from = dir / "Vecchia", to = dir / "Nuova";
  fs::create_directories(from);
  fs::create_directories(to);
  {
    // This App only saves the settings and the practice. It is gone at the end of the block, so
    // the journal written later is met by the second App alone.
    auto app = createAppIn(root);
    ASSERT_TRUE(app) << app.error().message();
    ArchiveStore::Transaction held((*app)->store);
    held.settings().ExportDir = from.string();
    ASSERT_TRUE(held.saveConfig());
    Job j;
    j.ID = "0123456789abcdef";
    j.Name = "Anna";
    j.Surname = "Bianchi";
    j.CreatedAt = "2026-05-04T10:00:00Z";
    j.PhotoFilename = "FOTO ANNA BIANCHI.jpg";
    j.SignatureFilename = "FIRMA ANNA BIANCHI.jpg";
    held.jobs().push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }
  writeFile(from / "FOTO ANNA BIANCHI.jpg", "foto");
  writeFile(from / "FIRMA ANNA BIANCHI.jpg", "firma");
  // The photo copied already, as a run killed after it would leave it.
  writeFile(to / "FOTO ANNA BIANCHI.jpg", "foto");
  // The journal names both folders; it is what tells the next App that a move was under way.
  writeFile(root / std::string(kFolderMoveJournal),
            R"({"from":")" + from.string() + R"(","to":")" + to.string() + R"(","started_at":"2026-05-04T10:00:00Z"})");

  auto app = createAppIn(root);
  ASSERT_TRUE(app) << app.error().message();
  (*app)->folderMove.join();
  // Read after the join, because the move may still be running once the App is built.
  FolderMoveProgress p = (*app)->folderMove.progress();
  EXPECT_EQ(p.State, "done") << p.Message;
  // The saved setting still named the old folder, so the resumed move must have switched it as
  // well.
  EXPECT_EQ((*app)->store.exportDirectory(), to.string());
  EXPECT_EQ(readFile(to / "FOTO ANNA BIANCHI.jpg"), "foto");
  EXPECT_EQ(readFile(to / "FIRMA ANNA BIANCHI.jpg"), "firma");
  EXPECT_FALSE(fs::exists(from / "FOTO ANNA BIANCHI.jpg"));
  EXPECT_FALSE(fs::exists(from / "FIRMA ANNA BIANCHI.jpg"));
  // A journal left behind would have the next start take up the finished move again.
  EXPECT_FALSE(fs::exists(root / std::string(kFolderMoveJournal)));
}

}  // namespace
}  // namespace ov
