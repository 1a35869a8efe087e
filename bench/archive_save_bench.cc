// Saving the practice list to the local archive: one save writes the previous copy and the
// whole archive, so its cost grows with the number of practices.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "archive/store.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"
#include "practice/atomic.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

// Builds one synthetic record; the index makes the file names distinct, while the ID and request
// token are random.
ov::Job practice(int i) {
  ov::Job j;
  j.ID = ov::hexLower(ov::randomBytes(8));
  j.Surname = "Rossi";
  j.Name = "Maria Grazia";
  j.CreatedAt = "2026-12-18T09:44:59Z";
  j.PhotoFilename = "FOTO MARIA GRAZIA ROSSI (" + std::to_string(i) + ").jpg";
  j.SignatureFilename = "FIRMA MARIA GRAZIA ROSSI (" + std::to_string(i) + ").jpg";
  j.PhotoBytes = 31234;
  j.SignatureBytes = 8123;
  // Indexes 0, 7, 14 and so on carry a warning, so the archive mixes records with and without one.
  if (i % 7 == 0) j.Warnings = {"Foto leggermente scura"};
  j.RequestID = ov::randomToken(16);
  return j;
}

void BM_SaveJobs(benchmark::State& state) {
  fs::path root = fs::temp_directory_path() / ("orvanta-bench-" + ov::randomToken(6));
  // The store alone, opened as the program's start opens it.
  ov::AppClock clock;
  ov::WakeSignal backupWake;
  ov::ArchiveStore store(root, clock, backupWake, ov::platform::systemFileSystem());
  if (auto opened = store.open(); !opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  ov::ArchiveStore::Transaction held(store);
  for (int i = 0; i < state.range(0); ++i) held.jobs().push_back(practice(i));
  if (!held.saveJobs()) state.SkipWithError("first save failed");
  std::uint64_t written = 0;
  for (auto _ : state) {
    auto s = held.saveJobs();
    if (!s) state.SkipWithError(s.error().message().c_str());
    written += fs::file_size(store.jobsFile) + fs::file_size(root / "archive.json.previous");
  }
  state.counters["bytes_per_save"] = benchmark::Counter(static_cast<double>(written) / state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(written));
  fs::remove_all(root);
}
BENCHMARK(BM_SaveJobs)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
