// The backup worker's timing, driven by a manual clock: first run after 10 s, 2 s after
// the last wake signal, 300 s after a complete run, 10 s after a failure or while an
// update holds the gate, and the end when the stop signal closes.
#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>

#include "backup/worker.h"
#include "tests/backup/backup_support.h"

namespace ov::test {
namespace {

using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() { office.app().clock.use(&clock); }
  ~WorkerTest() override { stopWorker(); }

  void start() {
    thread = std::thread([this] { worker.run(); });
    waitArmed(10s);
  }
  void stopWorker() {
    stop.close();
    if (thread.joinable()) thread.join();
  }
  // Waits until the worker waits for a timer `d` from the clock's present.
  void waitArmed(std::chrono::seconds d) {
    ASSERT_TRUE(eventually([&] { return worker.armed() == clock.steadyNow() + d; })) << "timer not armed for " << d.count() << " s";
  }
  // Gives the worker time to notice a clock change it must not act on.
  void settle() { std::this_thread::sleep_for(250ms); }

  Office office;
  ManualClock clock;
  WakeSignal stop;
  BackupWorker worker{office.app().backups, stop};
  std::thread thread;
};

TEST_F(WorkerTest, RunsAfterTenSecondsThenEveryFiveMinutes) {
  office.addPractice("Mario", "Rossi", 1);
  start();
  EXPECT_EQ(office.app().backups.backupDiagnostic().State, "");
  clock.advance(9s);
  settle();
  EXPECT_EQ(worker.runs(), 0);
  clock.advance(1s);
  waitArmed(300s);
  EXPECT_EQ(worker.runs(), 1);
  auto status = office.app().backups.backupDiagnostic();
  EXPECT_EQ(status.State, "verified");
  EXPECT_EQ(status.Checked, 2);
  EXPECT_EQ(status.SavedAt, rfc3339UTC(clock.now()));
  clock.advance(299s);
  settle();
  EXPECT_EQ(worker.runs(), 1);
  clock.advance(1s);
  waitArmed(300s);
  EXPECT_EQ(worker.runs(), 2);
}

TEST_F(WorkerTest, WakeSignalsLeadToOneRunTwoSecondsAfterTheLast) {
  start();
  clock.advance(10s);
  waitArmed(300s);
  ASSERT_EQ(worker.runs(), 1);
  for (int i = 0; i < 3; ++i) {
    office.app().backups.requestDocumentBackup();
    waitArmed(2s);
    clock.advance(1s);
    waitArmed(1s);
  }
  EXPECT_EQ(worker.runs(), 1);
  clock.advance(1s);
  waitArmed(300s);
  EXPECT_EQ(worker.runs(), 2);
}

TEST_F(WorkerTest, FailedRunRetriesAfterTenSecondsAndClearsTheTime) {
  start();
  clock.advance(10s);
  waitArmed(300s);
  ASSERT_EQ(office.app().backups.backupDiagnostic().State, "verified");
  writeFile(office.docs() / "FOTO X.jpg", *encodeJPEGQuality(Image::rgb(300, 300), 80));
  office.app().backups.requestDocumentBackup();
  waitArmed(2s);
  clock.advance(2s);
  waitArmed(10s);
  auto status = office.app().backups.backupDiagnostic();
  EXPECT_EQ(status.State, "incomplete");
  EXPECT_EQ(status.Reason, "jpeg");
  EXPECT_EQ(status.SavedAt, "");
  std::filesystem::remove(office.docs() / "FOTO X.jpg");
  clock.advance(10s);
  waitArmed(300s);
  EXPECT_EQ(office.app().backups.backupDiagnostic().State, "verified");
}

TEST_F(WorkerTest, UpdateHoldingTheGateDefersTheRun) {
  start();
  {
    std::unique_lock update(office.app().workMu);
    clock.advance(10s);
    waitArmed(10s);
    EXPECT_EQ(worker.deferred(), 1);
    EXPECT_EQ(worker.runs(), 0);
    EXPECT_EQ(office.latest(), "");
  }
  clock.advance(10s);
  waitArmed(300s);
  EXPECT_EQ(worker.runs(), 1);
  EXPECT_NE(office.latest(), "");
}

TEST_F(WorkerTest, StopSignalEndsTheTask) {
  start();
  stop.close();
  thread.join();
  EXPECT_FALSE(worker.armed().has_value());
  EXPECT_EQ(worker.runs(), 0);
}

}  // namespace
}  // namespace ov::test
