/*
 * Answers questions about the practice list from immutable-style snapshots of the store and
 * removes a practice through a store transaction. Local days are turned into a pair of instants
 * first, and both the day's count and the day's history are taken between those two instants. The
 * readers take a snapshot and then work on it alone, while deletion holds its transaction from the
 * first check to the last file. Deletion runs in a fixed order: checks, record removed, archive
 * saved, files removed.
 */
#include "capture/job_queries.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "capture/practice_service.h"
#include "archive/shared_archive.h"
#include "practice/naming.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace ov {

namespace {

std::string formatDate(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// Compares the creation times as text, without parsing; equal times count as equivalent, so the
// stable sort keeps them in view order.
bool newerFirst(const Job& a, const Job& b) { return a.CreatedAt > b.CreatedAt; }


}  // namespace

std::string localDate(SysTime t) {
  std::tm tm = platform::localTime(std::chrono::system_clock::to_time_t(t), nullptr);
  return formatDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<std::pair<SysTime, SysTime>> localDayBounds(std::string_view date) {
  // The length test comes first, so the fixed positions read here and in the digit loop are always
  // inside the text.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  int fields[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f] + lengths[f]; ++i) {
      if (date[i] < '0' || date[i] > '9') return std::nullopt;
      fields[f] = fields[f] * 10 + (date[i] - '0');
    }
  }
  auto localMidnight = [](int year, int month, int day, std::tm* normalised) -> std::optional<SysTime> {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // A negative flag makes mktime work out whether daylight saving applies on that day; a fixed 0
    // or 1 could shift midnight by an hour.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    if (normalised != nullptr) *normalised = tm;
    return std::chrono::system_clock::from_time_t(t);
  };
  std::tm start{};
  auto from = localMidnight(fields[0], fields[1], fields[2], &start);
  // A date such as 2025-02-30 is normalised into another day and so is refused here.
  if (!from || formatDate(start.tm_year + 1900, start.tm_mon + 1, start.tm_mday) != date) return std::nullopt;
  // mktime carries a day past the month's end: for 2025-01-31 it gets 32 January and yields 1
  // February. Adding 24 hours instead would miss midnight when the clocks change.
  auto to = localMidnight(fields[0], fields[1], fields[2] + 1, nullptr);
  if (!to) return std::nullopt;
  return std::pair{*from, *to};
}

JobListing PracticeService::listJobs() {
  // The lock only for the view: the rows and the count are taken from it afterwards, so
  // that a creation never waits behind a list.
  const JobsSnapshot view = store.jobsSnapshot();
  JobListing out;
  out.total = view.size();
  const size_t rows = std::min(view.size(), kListJobsLimit);
  out.jobs.reserve(rows);
  for (size_t k = 0; k < rows; ++k) out.jobs.push_back(view[view.newest(k)]);
  // If the day's bounds cannot be computed, the listing is still returned, with its today count
  // left as initialised.
  if (auto today = localDayBounds(localDate(store.clock.now()))) {
    out.today = view.createdBetween(today->first, today->second);
  }
  return out;
}

std::optional<Job> PracticeService::getJob(std::string_view id) {
  // On the published view: a preview or a download never waits for a save in progress.
  const JobsSnapshot view = store.jobsSnapshot();
  for (size_t i = 0; i < view.size(); ++i) {
    if (view[i].ID == id) return view[i];
  }
  return std::nullopt;
}

Result<std::vector<Job>> PracticeService::dailyHistory(std::string_view date) {
  auto bounds = localDayBounds(date);
  if (!bounds) return fail("Data non valida");
  // Must come before the snapshot, so that the view read below is taken after the refresh; a
  // failed refresh ends the request instead of giving an older list.
  if (auto s = store.refreshShared(); !s) return fail(s.error());
  std::vector<Job> out;
  const JobsSnapshot view = store.jobsSnapshot();
  for (size_t i = 0; i < view.size(); ++i) {
    auto t = parseRFC3339(view[i].CreatedAt);
    // The end is exclusive, so a practice created exactly at midnight belongs to the new day only.
    // A time that does not parse is left out.
    if (t && *t >= bounds->first && *t < bounds->second) out.push_back(view[i]);
  }
  std::stable_sort(out.begin(), out.end(), newerFirst);
  return out;
}

Status PracticeService::deleteJob(std::string_view id) {
  ArchiveStore::Transaction held(store);
  auto tx = held.openArchive(true);
  if (!tx) return fail(tx.error());
  if (held.recovery()) return fail("Archivio in recupero: eliminazione bloccata");

  const std::vector<Job>& list = held.list();
  auto found = std::find_if(list.begin(), list.end(), [&](const Job& j) { return j.ID == id; });
  if (found == list.end()) return fail("Pratica non trovata");
  // A copy, because the list changes below while the document names and a possible restore still
  // need this record.
  const Job job = *found;
  const size_t position = static_cast<size_t>(found - list.begin());

  const std::pair<const std::string*, std::string_view> documents[] = {
      {&job.PhotoFilename, kPhotoKind}, {&job.SignatureFilename, kSignatureKind}};
  for (const auto& [name, kind] : documents) {
    if (!validExportName(*name, kind)) return fail("Riferimento documento non valido: eliminazione bloccata");
    std::string key = documentKey(*name);
    // The store counts the names under each key: only when some other name has this one's
    // key are the records looked at, to tell another practice from a copy of this one.
    const size_t own = (documentKey(job.PhotoFilename) == key ? 1 : 0) + (documentKey(job.SignatureFilename) == key ? 1 : 0);
    // With two different keys, own is 1 for each, so a count of 1 means nobody else uses the
    // document; a count of 2 leads to the scan, which refuses only if a record with another ID has
    // the key.
    if (held.documentKeyCount(key) <= own) continue;
    for (const Job& other : list) {
      if (other.ID == job.ID) continue;
      if (documentKey(other.PhotoFilename) == key || documentKey(other.SignatureFilename) == key) {
        return fail("Documento associato a più pratiche: eliminazione bloccata");
      }
    }
  }

  // The record goes before the files: if the save fails, the documents are still on disk and the
  // record can be put back.
  held.removeJob(position);
  if (auto s = held.saveJobs(); !s) {
    // Back where it was: the store's indexes follow the list's own changes.
    std::vector<Job> restored(held.list().begin(), held.list().end());
    restored.insert(restored.begin() + static_cast<std::ptrdiff_t>(position), job);
    held.jobs() = std::move(restored);
    return fail(s.error());
  }

  fs::path dir = pathFrom(held.settings().ExportDir);
  int notDeleted = 0;
  for (const auto& [name, kind] : documents) {
    // A failed removal does not stop the loop, so the other document is still tried.
    if (!files.removeFile(dir / pathFrom(*name))) ++notDeleted;
  }
  // Notified before the leftover files are reported, since the archive has already changed in
  // either case.
  backupWake_.notify();
  if (notDeleted > 0) {
    return fail(cat("Pratica rimossa dall\u2019archivio; ", notDeleted,
                    " file non eliminati, conservati nella cartella documenti"));
  }
  return ok();
}

}  // namespace ov
