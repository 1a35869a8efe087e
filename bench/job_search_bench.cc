// Searching the whole archive (PracticeService::findJobs): one page of a search by names,
// by a range of days, a deep page, and the plain first page, over archives of 10,000 and
// 100,000 practices; beside them the lookup of one practice (the newest: the last found)
// and one day's history. Each walks the published view of the list, without the store's
// lock, and its cost grows with the archive.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "archive/store.h"
#include "capture/job_search.h"
#include "capture/practice_service.h"
#include "common/text.h"
#include "common/time.h"
#include "common/wake_signal.h"
#include "platform/file_system.h"

namespace fs = std::filesystem;

namespace {

// Fills a temporary store with generated practices, then times read calls on it through
// PracticeService. The search benchmarks hand a JobSearch to run, which builds an Archive, repeats
// findJobs and reports the match count of the last page; the lookup and the day's history build
// their own Archive and loop over their own call. The archive size comes from the registered
// argument, and filling ends before the timed loop starts, so it is not measured.
const char* const kNames[] = {"Mario", "Anna", "Niccolò", "Maria Grazia", "Giuseppe", "Zoë", "Luca", "Francesca"};
const char* const kSurnames[] = {"Rossi", "Bianchi", "D'Àrienzo", "De Luca", "Esposito", "Ünal", "Romano", "Colombo",
                                 "Ricci", "Marino", "Greco", "Bruno", "Gallo", "Conti", "Mancini", "Costa"};

struct Archive {
  explicit Archive(int n)
      : root(fs::temp_directory_path() / ("orvanta-bench-" + ov::randomToken(6))),
        store(root, clock, wake, ov::platform::systemFileSystem()),
        practices(store, wake, ov::platform::systemFileSystem()) {
    if (auto opened = store.open(); !opened) error = opened.error().message();
    // The fixed seed gives the same names in the same order on each run, so match counts stay
    // comparable; the identifiers still differ.
    std::mt19937 random(11);
    ov::ArchiveStore::Transaction held(store);
    auto start = *ov::parseRFC3339("2022-01-01T08:00:00Z");
    // Practices are spaced by whole seconds: 157,680,000 / n is 15,768 for 10,000 and 1,576 for
    // 100,000, where the dropped fraction ends the archive about a day early.
    for (int i = 0; i < n; ++i) {
      ov::Job j;
      j.ID = ov::hexLower(ov::randomBytes(8));
      // The 8 and 16 are the lengths of kNames and kSurnames and must change with them. One given
      // pair comes up about once in 128 practices, some 78 in 10,000.
      j.Name = kNames[random() % 8];
      j.Surname = kSurnames[random() % 16];
      // Five years of practices, in creation order.
      j.CreatedAt = ov::rfc3339UTC(start + std::chrono::seconds(static_cast<long long>(i) * (5LL * 365 * 86400 / n)));
      j.PhotoFilename = "FOTO " + std::to_string(i) + ".jpg";
      j.SignatureFilename = "FIRMA " + std::to_string(i) + ".jpg";
      // Copied before the move below, which leaves j.ID unspecified.
      newest = j.ID;
      held.jobs().push_back(std::move(j));
    }
  }
  ~Archive() { fs::remove_all(root); }

  // Declaration order matters: store is built from root, clock and wake, and practices from store.
  fs::path root;
  ov::AppClock clock;
  ov::WakeSignal wake;
  ov::ArchiveStore store;
  ov::PracticeService practices;
  std::string error;
  std::string newest;  // the identifier of the last practice
};

void run(benchmark::State& state, const ov::JobSearch& search) {
  Archive archive(static_cast<int>(state.range(0)));
  if (!archive.error.empty()) {
    state.SkipWithError(archive.error.c_str());
    return;
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    auto page = archive.practices.findJobs(search);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      return;
    }
    matched = page->matched;
    benchmark::DoNotOptimize(page->jobs.data());
  }
  state.counters["matched"] = static_cast<double>(matched);
  // Counts the whole archive for each search, not the matches, so the rate compares across sizes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FirstPage(benchmark::State& state) { run(state, {}); }
void BM_Names(benchmark::State& state) { run(state, {.words = "rossi mario"}); }
// Differs from the stored "D'Àrienzo" in case, accent and apostrophe; a matched count of 0 would
// mean the search no longer bridges them.
void BM_NamesWithAccents(benchmark::State& state) { run(state, {.words = "NICCOLÒ d’arienzo"}); }
void BM_DayRange(benchmark::State& state) { run(state, {.from = "2024-03-01", .to = "2024-03-31"}); }
void BM_DeepPage(benchmark::State& state) {
  run(state, {.offset = static_cast<std::size_t>(state.range(0)) / 2, .limit = 250});
}

void BM_LookUp(benchmark::State& state) {
  Archive archive(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto job = archive.practices.getJob(archive.newest);
    if (!job) {
      state.SkipWithError("practice not found");
      return;
    }
    benchmark::DoNotOptimize(job->ID.data());
  }
}

// At the spacing above, a day holds 5 or 6 practices of 10,000 and about 55 of 100,000.
void BM_DayHistory(benchmark::State& state) {
  Archive archive(static_cast<int>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto day = archive.practices.dailyHistory("2024-03-15");
    if (!day) {
      state.SkipWithError(day.error().message().c_str());
      return;
    }
    found = day->size();
  }
  state.counters["practices"] = static_cast<double>(found);
}

BENCHMARK(BM_FirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Names)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamesWithAccents)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayRange)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookUp)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DayHistory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
