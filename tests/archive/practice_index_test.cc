// The indexes the store keeps beside its practice list (document names in use, client
// request identifiers, the order by creation time) and the snapshots of the list: after any
// sequence of additions, removals, truncations, lists handed out for changes, saves and a
// restart, each answers as a scan of the list would, a snapshot taken earlier keeps the list
// it saw, and the archive file holds the list byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/store.h"
#include "common/text.h"
#include "practice/atomic.h"
#include "practice/job.h"
#include "practice/naming.h"
#include "tests/support/test_util.h"

namespace fs = std::filesystem;

namespace ov {
namespace {

using test::readFile;
using test::TempDir;

Job practice(int i, std::string createdAt, std::string requestID = "") {
  Job j;
  j.ID = cat("id", i);
  j.Surname = "Rossi";
  j.Name = cat("Nome", i % 5);
  j.CreatedAt = std::move(createdAt);
  j.PhotoFilename = cat("FOTO NOME", i % 5, " ROSSI (", i, ").jpg");
  j.SignatureFilename = cat("FIRMA nome", i % 5, " rossi (", i, ").jpg");
  j.PhotoBytes = 1000 + i;
  j.SignatureBytes = 500;
  j.RequestID = std::move(requestID);
  return j;
}

// What the indexes answer, found by scanning `list` instead.
void expectIndexesOf(ArchiveStore& store, const std::vector<Job>& list, const std::string& label) {
  SCOPED_TRACE(label);
  const JobsSnapshot view = store.jobsSnapshot();
  ASSERT_EQ(view.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(view[i], list[i]) << i;
  // Newest first by the text of created_at, equal times the later position first.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list[a].CreatedAt > list[b].CreatedAt; });
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return list[a].CreatedAt == list[b].CreatedAt ? a > b : list[a].CreatedAt > list[b].CreatedAt;
  });
  for (size_t k = 0; k < list.size(); ++k) EXPECT_EQ(view.newest(k), order[k]) << k;
  // The count of a day, as the parsed times say.
  const std::pair<const char*, const char*> days[] = {{"2027-01-04T00:00:00Z", "2027-01-05T00:00:00Z"},
                                                      {"2027-01-04T10:00:00Z", "2027-01-04T10:00:01Z"},
                                                      {"2026-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}};
  for (const auto& [from, to] : days) {
    SysTime a = *parseRFC3339(from), b = *parseRFC3339(to);
    size_t n = 0;
    for (const Job& j : list) {
      auto t = parseRFC3339(j.CreatedAt);
      if (t && *t >= a && *t < b) ++n;
    }
    EXPECT_EQ(view.createdBetween(a, b), n) << from;
  }
  ArchiveStore::Transaction held(store);
  std::set<std::string> keys = recordedDocumentKeys(list);
  for (int i = 0; i < 40; ++i) {
    for (const std::string& name : {practice(i, "").PhotoFilename, practice(i, "").SignatureFilename,
                                    std::string(cat("foto nome", i % 5, " rossi (", i, ").JPG"))}) {
      EXPECT_EQ(held.recordsDocumentKey(documentKey(name)), keys.contains(documentKey(name))) << name;
    }
    std::string rid = cat("request-", i % 7);
    std::optional<size_t> first;
    for (size_t p = 0; p < list.size(); ++p) {
      if (list[p].RequestID == rid) {
        first = p;
        break;
      }
    }
    EXPECT_EQ(held.requestPosition(rid), first) << rid;
  }
}

TEST(PracticeIndex, FollowsEveryChangeOfTheList) {
  TempDir dir;
  SystemClock clock;
  WakeSignal wake;
  test::ScopedEnv home("USERPROFILE", pathText(dir / "home"));
  std::vector<Job> list;
  auto store = std::make_unique<ArchiveStore>(dir.path(), clock, wake, platform::systemFileSystem());
  ASSERT_TRUE(store->open());
  expectIndexesOf(*store, list, "empty");

  // Times in order, equal times, an earlier time, and times that do not read as regular
  // UTC seconds (an offset, a fraction, a date only, garbage).
  const std::vector<std::string> times = {
      "2027-01-04T09:00:00Z", "2027-01-04T10:00:00Z", "2027-01-04T10:00:00Z", "2026-12-31T23:59:59Z",
      "2027-01-04T11:00:00+01:00", "2027-01-04T10:00:00.500Z", "2027-01-04", "garbage", "2027-01-04T23:59:59Z",
      "2027-01-05T00:00:00Z", "2027-01-03T23:00:00-02:00", "2027-01-04T10:00:00Z"};
  const JobsSnapshot before = store->jobsSnapshot();
  for (int i = 0; i < 30; ++i) {
    Job j = practice(i, times[static_cast<size_t>(i) % times.size()], i % 3 == 0 ? cat("request-", i % 7) : "");
    ArchiveStore::Transaction held(*store);
    held.addJob(j);
    list.push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }
  EXPECT_EQ(before.size(), 0u);  // taken before: unchanged
  expectIndexesOf(*store, list, "added");
  const JobsSnapshot thirty = store->jobsSnapshot();

  {
    ArchiveStore::Transaction held(*store);
    held.removeJob(4);
    held.removeJob(0);
    held.truncateJobs(25);
    // A creation whose save failed: added, then taken away again.
    held.addJob(practice(60, "2027-01-04T10:30:00Z", "request-new"));
    EXPECT_EQ(held.requestPosition("request-new"), std::optional<size_t>(25));
    EXPECT_TRUE(held.recordsDocumentKey(documentKey(practice(60, "").PhotoFilename)));
    held.truncateJobs(25);
    EXPECT_EQ(held.requestPosition("request-new"), std::nullopt);
    EXPECT_FALSE(held.recordsDocumentKey(documentKey(practice(60, "").PhotoFilename)));
    ASSERT_TRUE(held.saveJobs());
  }
  list.erase(list.begin() + 4);
  list.erase(list.begin());
  list.resize(25);
  expectIndexesOf(*store, list, "removed and truncated");
  ASSERT_EQ(thirty.size(), 30u);  // taken before: unchanged
  EXPECT_EQ(thirty[0].ID, "id0");
  EXPECT_EQ(thirty[29].ID, "id29");
  EXPECT_EQ(readFile(store->jobsFile), archiveText(list));

  // The list handed out for changes: the indexes follow what was done with it, even after
  // a save in the same transaction.
  {
    ArchiveStore::Transaction held(*store);
    std::vector<Job>& jobs = held.jobs();
    std::swap(jobs[1], jobs[7]);
    jobs[3].RequestID = "request-6";
    jobs[5].PhotoFilename = "FOTO ALTRO.jpg";
    ASSERT_TRUE(held.saveJobs());
    jobs.push_back(practice(31, "2027-01-04T12:00:00Z", "request-2"));
    list = jobs;
    ASSERT_TRUE(held.saveJobs());
  }
  expectIndexesOf(*store, list, "handed out");
  EXPECT_EQ(readFile(store->jobsFile), archiveText(list));

  // Saves that only add, then a restart: the file read at start is the cache's, and the
  // next save writes the same bytes as a fresh writer would.
  for (int i = 40; i < 45; ++i) {
    ArchiveStore::Transaction held(*store);
    Job j = practice(i, "2027-01-04T13:00:00Z", cat("request-", i % 7));
    held.addJob(j);
    list.push_back(j);
    ASSERT_TRUE(held.saveJobs());
    EXPECT_EQ(readFile(store->jobsFile), archiveText(list));
  }
  store = std::make_unique<ArchiveStore>(dir.path(), clock, wake, platform::systemFileSystem());
  ASSERT_TRUE(store->open());
  expectIndexesOf(*store, list, "after a restart");
  const std::string atStart = readFile(store->jobsFile);
  {
    ArchiveStore::Transaction held(*store);
    Job j = practice(50, "2027-01-04T14:00:00Z");
    held.addJob(j);
    list.push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }
  EXPECT_EQ(readFile(store->jobsFile), archiveText(list));
  EXPECT_EQ(readFile(pathFrom(pathText(store->jobsFile) + ".previous")), atStart);

  // A file changed by hand while stopped (another layout, the same practices but one):
  // read at start, and saved as the list it holds.
  list.pop_back();
  std::string hand = archiveText(list);
  std::replace(hand.begin(), hand.end(), '\n', ' ');
  test::writeFile(store->jobsFile, hand);
  store = std::make_unique<ArchiveStore>(dir.path(), clock, wake, platform::systemFileSystem());
  ASSERT_TRUE(store->open());
  expectIndexesOf(*store, list, "a file changed by hand");
  {
    ArchiveStore::Transaction held(*store);
    Job j = practice(51, "2027-01-04T15:00:00Z");
    held.addJob(j);
    list.push_back(j);
    ASSERT_TRUE(held.saveJobs());
  }
  EXPECT_EQ(readFile(store->jobsFile), archiveText(list));
  EXPECT_EQ(readFile(pathFrom(pathText(store->jobsFile) + ".previous")), hand);
}

// Blocks of the snapshot: a list longer than one block, changed in the middle and at the
// end, read through snapshots taken at each step.
TEST(PracticeIndex, SnapshotsOfALongListKeepWhatTheySaw) {
  TempDir dir;
  SystemClock clock;
  WakeSignal wake;
  test::ScopedEnv home("USERPROFILE", pathText(dir / "home"));
  ArchiveStore store(dir.path(), clock, wake, platform::systemFileSystem());
  ASSERT_TRUE(store.open());
  std::vector<Job> list;
  std::vector<std::pair<JobsSnapshot, std::vector<Job>>> taken;
  const size_t n = 3 * JobsSnapshot::kBlock + 17;
  {
    ArchiveStore::Transaction held(store);
    for (size_t i = 0; i < n; ++i) {
      Job j = practice(static_cast<int>(i), rfc3339UTC(*parseRFC3339("2027-01-01T00:00:00Z") + std::chrono::seconds(i)));
      held.addJob(j);
      list.push_back(j);
    }
  }
  taken.emplace_back(store.jobsSnapshot(), list);
  for (size_t position : {n - 1, JobsSnapshot::kBlock, size_t{3}}) {
    {
      ArchiveStore::Transaction held(store);
      held.removeJob(position);
      Job j = practice(static_cast<int>(n + position), "2027-02-01T00:00:00Z");
      held.addJob(j);
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
    list.push_back(practice(static_cast<int>(n + position), "2027-02-01T00:00:00Z"));
    taken.emplace_back(store.jobsSnapshot(), list);
  }
  for (const auto& [view, seen] : taken) {
    ASSERT_EQ(view.size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(view[i], seen[i]) << i;
    EXPECT_EQ(view[view.newest(0)], seen.back());
  }
}

}  // namespace
}  // namespace ov
