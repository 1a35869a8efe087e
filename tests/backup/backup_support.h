// An office on temporary folders for the backup tests: a data folder with its services, a
// documents folder with real JPEG documents, and practices put into the archive directly.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "tests/support/services.h"
#include "practice/atomic.h"
#include "backup/snapshot.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "common/text.h"
#include "tests/support/test_util.h"

namespace ov::test {

// A document image of the kind's size whose pixels depend on `seed`, so that different
// seeds give different bytes.
inline std::string documentJPEG(std::string_view kind, int seed) {
  bool photo = kind == kPhotoKind;
  int w = photo ? kPhotoWidth : kSignatureWidth, h = photo ? kPhotoHeight : kSignatureHeight;
  Image img = Image::rgb(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + (x * 7 + seed * 13) % 180);
      p[1] = static_cast<std::uint8_t>(60 + (y * 5 + seed * 29) % 150);
      p[2] = static_cast<std::uint8_t>((x + y + seed) % 2 ? 200 : 90);
    }
  auto jpeg = encodeJPEG(img, w, h, photo ? kPhotoMaxBytes : kSignatureMaxBytes);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg ? *jpeg : std::string();
}

// Writes both documents of a practice (seeded contents) into `docs` and returns its record.
inline Job writePracticeDocuments(const std::filesystem::path& docs, const std::string& name,
                                  const std::string& surname, int seed) {
  auto names = safeFilename(name, surname, 1);
  std::string photo = documentJPEG(kPhotoKind, seed), sig = documentJPEG(kSignatureKind, seed);
  writeFile(docs / names.photo, photo);
  writeFile(docs / names.signature, sig);
  Job j;
  j.ID = idNew();
  j.Surname = surname;
  j.Name = name;
  j.CreatedAt = "2026-05-04T10:00:00Z";
  j.PhotoFilename = names.photo;
  j.SignatureFilename = names.signature;
  j.PhotoBytes = static_cast<std::int64_t>(photo.size());
  j.SignatureBytes = static_cast<std::int64_t>(sig.size());
  return j;
}

class Office {
 public:
  // The services write through `files` (the system's unless a test passes another).
  explicit Office(platform::FileSystem& files = platform::systemFileSystem()) : docs_(dir_ / "Documenti") {
    std::filesystem::create_directories(docs_);
    auto a = openServices(dir_ / "data", files);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
    app_ = std::move(*a);
    ArchiveStore::Transaction(app_->store).settings().ExportDir = pathText(docs_);
  }

  Services& app() { return *app_; }
  const std::filesystem::path& docs() const { return docs_; }
  std::filesystem::path root() const { return app_->store.root; }
  std::filesystem::path backup() const { return app_->store.root / "BackupDocumenti"; }
  const TempDir& dir() const { return dir_; }

  // Writes both documents of a practice and records it in the archive.
  Job addPractice(const std::string& name, const std::string& surname, int seed) {
    Job j = writePracticeDocuments(docs_, name, surname, seed);
    ArchiveStore::Transaction held(app_->store);
    held.jobs().push_back(j);
    EXPECT_TRUE(held.saveJobs().has_value());
    return j;
  }

  std::string latest() const {
    std::error_code ec;
    if (!std::filesystem::exists(backup() / "latest.txt", ec)) return "";
    return readFile(backup() / "latest.txt");
  }

 private:
  TempDir dir_;
  std::filesystem::path docs_;
  std::unique_ptr<Services> app_;
};

// The names of the restore folders ("Ripristino-...") in a data folder.
inline std::set<std::string> restoreFolders(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("Ripristino-")) out.insert(n);
  }
  return out;
}

// Every file of a backup folder is a valid content-addressed file: objects named by the
// digest of their bytes, manifests likewise, and latest.txt naming one of them. With
// allowTemps, leftovers of an interrupted atomic write are tolerated.
inline ::testing::AssertionResult backupFolderSound(const std::filesystem::path& b, bool allowTemps = false) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(b, ec)) return ::testing::AssertionSuccess();
  auto isTemp = [](const std::string& n) { return n.starts_with(".orvanta-") && n.ends_with(".tmp"); };
  for (const auto& e : fs::directory_iterator(b)) {
    std::string n = e.path().filename().string();
    if (n == "objects") {
      if (!e.is_directory()) return ::testing::AssertionFailure() << "objects is not a folder";
      for (const auto& o : fs::directory_iterator(e.path())) {
        std::string on = o.path().filename().string();
        if (allowTemps && isTemp(on)) continue;
        if (!o.is_regular_file() || on != objectDigest(readFile(o.path())) + ".jpg") {
          return ::testing::AssertionFailure() << "bad object " << on;
        }
      }
    } else if (n == "latest.txt") {
      std::string target = readFile(e.path());
      if (!fs::is_regular_file(b / target)) return ::testing::AssertionFailure() << "latest names " << target;
    } else if (allowTemps && isTemp(n)) {
      continue;
    } else if (!e.is_regular_file() || n != manifestFileName(readFile(e.path()))) {
      return ::testing::AssertionFailure() << "bad entry " << n;
    }
  }
  return ::testing::AssertionSuccess();
}

// The names and bytes of every file under a folder (the size of very large ones).
inline std::map<std::string, std::string> folderContents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // Large (sparse) filler files are compared by size only.
    auto size = e.file_size();
    out[e.path().lexically_relative(root).string()] =
        size > (1u << 20) ? "size " + std::to_string(size) : readFile(e.path());
  }
  return out;
}

}  // namespace ov::test
