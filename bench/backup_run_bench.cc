// One complete backup run over 1,000 and 10,000 practices (2,000 and 20,000 documents):
// a first run into an empty backup folder and a second run with nothing new, beside the
// I/O floor of reading and hashing the same files with sha256sum, and restic's first and
// second backup of the same folder. Reports the peak
// resident memory of the process (VmHWM) as a counter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "archive/store.h"
#include "backup/restore.h"
#include "backup/service.h"
#include "common/ordered_work.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"
#include "practice/atomic.h"
#include "practice/jpeg.h"
#include "practice/naming.h"
#include "common/text.h"

namespace fs = std::filesystem;
using namespace ov;

namespace {

double peakResidentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string document(bool photo, int seed) {
  int w = photo ? kPhotoWidth : kSignatureWidth, h = photo ? kPhotoHeight : kSignatureHeight;
  Image img = Image::rgb(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(40 + (x * 7 + seed * 13) % 180);
      p[1] = static_cast<std::uint8_t>(60 + (y * 5 + seed * 29) % 150);
      p[2] = static_cast<std::uint8_t>((x * 3 + y + seed) % 256);
    }
  return *encodeJPEGQuality(img, photo ? 80 : 60);
}

// The archive store and the backup service of one data folder, built as the program
// builds them.
struct Storage {
  explicit Storage(const fs::path& root)
      : store(root, clock, backupWake, platform::systemFileSystem()),
        backups(store, workMu, backupWake, platform::systemFileSystem()) {}
  AppClock clock;
  SharedMutex workMu;
  WakeSignal backupWake;
  ArchiveStore store;
  BackupService backups;
};

struct BenchOffice {
  fs::path dir;
  fs::path docs;
  std::unique_ptr<Storage> app;
  ~BenchOffice() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// One office per size, built once.
BenchOffice& office(int practices) {
  static std::map<int, std::unique_ptr<BenchOffice>> offices;
  auto& o = offices[practices];
  if (o) return *o;
  o = std::make_unique<BenchOffice>();
  o->dir = fs::temp_directory_path() / ("orvanta-bench-" + randomToken(8));
  o->docs = o->dir / "docs";
  fs::create_directories(o->docs);
  o->app = std::make_unique<Storage>(o->dir / "data");
  if (auto opened = o->app->store.open(); !opened) throw std::runtime_error(opened.error().message());
  ArchiveStore::Transaction held(o->app->store);
  held.settings().ExportDir = pathText(o->docs);
  for (int i = 0; i < practices; ++i) {
    auto names = safeFilename("N" + std::to_string(i), "S", 1);
    std::string photo = document(true, i), sig = document(false, i);
    std::ofstream(o->docs / names.photo, std::ios::binary) << photo;
    std::ofstream(o->docs / names.signature, std::ios::binary) << sig;
    Job j;
    j.ID = idNew();
    j.Name = "N" + std::to_string(i);
    j.Surname = "S";
    j.CreatedAt = "2026-05-04T10:00:00Z";
    j.PhotoFilename = names.photo;
    j.SignatureFilename = names.signature;
    j.PhotoBytes = static_cast<std::int64_t>(photo.size());
    j.SignatureBytes = static_cast<std::int64_t>(sig.size());
    held.jobs().push_back(std::move(j));
  }
  return *o;
}

void BM_BackupFirstRun(benchmark::State& state) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(o.app->store.root / "BackupDocumenti");
    state.ResumeTiming();
    auto r = o.app->backups.snapshotBackup();
    if (!r.verified()) state.SkipWithError(r.error ? r.error->message().c_str() : "incompleto");
  }
  state.counters["documents"] = static_cast<double>(2 * state.range(0));
  state.counters["peak_MiB"] = peakResidentMiB();
}

void BM_BackupSecondRun(benchmark::State& state) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  if (!o.app->backups.snapshotBackup().verified()) state.SkipWithError("preparazione");
  for (auto _ : state) {
    auto r = o.app->backups.snapshotBackup();
    if (!r.verified()) state.SkipWithError(r.error ? r.error->message().c_str() : "incompleto");
  }
  state.counters["documents"] = static_cast<double>(2 * state.range(0));
  state.counters["peak_MiB"] = peakResidentMiB();
}

// The floor: read and hash the same documents with sha256sum.
void BM_Sha256sumFloor(benchmark::State& state) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  std::string cmd = "cd '" + o.docs.string() + "' && find . -name '*.jpg' -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum");
  }
}

// The comparison: restic's first backup of the same folder into a new repository, and a
// second one with nothing new (restic from Debian; scripts/run-bench.sh installs it). Skipped
// when restic is not installed.
void resticRuns(benchmark::State& state, bool second) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  if (std::system("command -v restic > /dev/null") != 0) {
    state.SkipWithError("restic non installato");
    return;
  }
  fs::path repo = o.docs.parent_path() / "restic";
  std::string env = "RESTIC_PASSWORD=bench RESTIC_REPOSITORY='" + repo.string() + "' ";
  std::string init = env + "restic init -q > /dev/null";
  std::string backup = env + "restic backup -q '" + o.docs.string() + "' > /dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    if (!second || !fs::exists(repo)) {
      fs::remove_all(repo);
      if (std::system(init.c_str()) != 0) state.SkipWithError("restic init");
      if (second && std::system(backup.c_str()) != 0) state.SkipWithError("restic backup");
    }
    state.ResumeTiming();
    if (std::system(backup.c_str()) != 0) state.SkipWithError("restic backup");
  }
  fs::remove_all(repo);
}
void BM_ResticFirstBackup(benchmark::State& state) { resticRuns(state, false); }
void BM_ResticSecondBackup(benchmark::State& state) { resticRuns(state, true); }

// Restore of the newest snapshot of that many practices into a new folder, as the
// operator's restore does: every object proven, every document written, flushed and
// checked, and the archive written.
void BM_Restore(benchmark::State& state) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  if (!o.app->backups.snapshotBackup().verified()) state.SkipWithError("preparazione");
  fs::path backup = o.app->store.root / "BackupDocumenti";
  int n = 0;
  for (auto _ : state) {
    fs::path target = o.dir / ("restore-" + std::to_string(n++));
    if (auto s = restoreLocalSnapshot(platform::systemFileSystem(), backup, target); !s) {
      state.SkipWithError(s.error().message().c_str());
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(2 * state.range(0));
  state.counters["peak_MiB"] = peakResidentMiB();
}

// The floor of a restore: the same documents read from the object store and written into a
// new folder, then each flushed, on the same helper threads, as the restore does, without
// any check.
void BM_RestoreCopyFloor(benchmark::State& state) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  if (!o.app->backups.snapshotBackup().verified()) state.SkipWithError("preparazione");
  std::vector<fs::path> objects;
  for (const auto& e : fs::directory_iterator(o.app->store.root / "BackupDocumenti" / "objects")) objects.push_back(e.path());
  int n = 0;
  for (auto _ : state) {
    fs::path target = o.dir / ("copy-" + std::to_string(n++));
    fs::create_directory(target);
    const size_t threads = workThreads(16);
    inOrder<bool>(
        objects.size(), threads, 8 * threads,
        [&](size_t i) {
          auto bytes = readWholeFile(objects[i]);
          auto f = platform::File::createNew(target / objects[i].filename(), 0600);
          return bytes && f && f->writeAll(*bytes) && f->close();
        },
        [&](size_t, bool& ok) { return ok; });
    inOrder<bool>(
        objects.size(), threads, 8 * threads,
        [&](size_t i) {
          auto f = platform::File::openAppend(target / objects[i].filename(), 0600);
          return f && f->sync() && f->close();
        },
        [&](size_t, bool& ok) { return ok; });
    (void)atomicWrite(target / "archive.json", "[]");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(objects.size());
}

// restic's restore of a backup of the same documents folder (skipped without restic).
void BM_ResticRestore(benchmark::State& state) {
  BenchOffice& o = office(static_cast<int>(state.range(0)));
  if (std::system("command -v restic > /dev/null") != 0) {
    state.SkipWithError("restic non installato");
    return;
  }
  fs::path repo = o.docs.parent_path() / "restic-restore";
  std::string env = "RESTIC_PASSWORD=bench RESTIC_REPOSITORY='" + repo.string() + "' ";
  fs::remove_all(repo);
  if (std::system((env + "restic init -q > /dev/null").c_str()) != 0 ||
      std::system((env + "restic backup -q '" + o.docs.string() + "' > /dev/null").c_str()) != 0) {
    state.SkipWithError("restic backup");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    fs::path target = o.dir / ("restic-target-" + std::to_string(n++));
    if (std::system((env + "restic restore -q latest --target '" + target.string() + "' > /dev/null").c_str()) != 0) {
      state.SkipWithError("restic restore");
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  fs::remove_all(repo);
}

}  // namespace

BENCHMARK(BM_ResticFirstBackup)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ResticSecondBackup)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BackupFirstRun)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BackupSecondRun)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Restore)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RestoreCopyFloor)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ResticRestore)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sumFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
