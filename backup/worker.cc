/*
 * Runs backups one after another on the thread that calls runBackupWorker. Each pass publishes its
 * deadline, waits for stop, wake or timer, then either moves the deadline or calls snapshotBackup
 * under a shared hold of workGate. Stop is checked just while waiting, so a started backup
 * finishes first.
 */
#include "backup/worker.h"

#include <algorithm>
#include <shared_mutex>

namespace ov {

namespace {
constexpr auto kPollSlice = std::chrono::milliseconds(100);
}

std::optional<BackupWorker::TimePoint> BackupWorker::armed() const {
  MutexLock l(mu_);
  return armed_;
}

int BackupWorker::runs() const {
  MutexLock l(mu_);
  return runs_;
}

int BackupWorker::deferred() const {
  MutexLock l(mu_);
  return deferred_;
}

void BackupWorker::arm(std::optional<TimePoint> t) {
  MutexLock l(mu_);
  armed_ = t;
}

BackupWorker::Event BackupWorker::waitFor(TimePoint deadline) {
  for (;;) {
    if (stop_.closed()) return Event::stop;
    auto now = service_.store.clock.steadyNow();
    if (now >= deadline) return Event::timer;
    // With 250 ms left the waits last about 100, 100 and 50 ms, and stop_ and the store clock are
    // checked again between them.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
    if (service_.wake.waitUntil(std::chrono::steady_clock::now() + slice)) return Event::wake;
  }
}

void BackupWorker::run() {
  TimePoint deadline = service_.store.clock.steadyNow() + kBackupFirstDelay;
  for (;;) {
    arm(deadline);
    switch (waitFor(deadline)) {
      case Event::stop:
        arm(std::nullopt);
        return;
      case Event::wake:
        // "Esegui backup ora" runs at once; the wake-ups of practice changes are grouped.
        if (service_.runNow.exchange(false)) break;
        // Each signal restarts the delay: wakes at 0 and 1.5 s lead to one run at about 3.5 s.
        deadline = service_.store.clock.steadyNow() + kBackupWakeDelay;
        continue;
      case Event::timer:
        break;
    }
    // Trying instead of blocking keeps the loop able to answer stop while the gate is held
    // elsewhere.
    std::shared_lock gate(service_.workGate, std::try_to_lock);
    if (!gate.owns_lock()) {
      {
        MutexLock l(mu_);
        ++deferred_;
      }
      deadline = service_.store.clock.steadyNow() + kBackupRetryDelay;
      continue;
    }
    arm(std::nullopt);
    // A request set before this point is met by the run about to start.
    service_.runNow = false;
    service_.progressDone = 0;
    service_.progressTotal = 0;
    service_.running = true;
    BackupOutcome outcome = service_.snapshotBackup();
    gate.unlock();
    {
      MutexLock l(service_.backupStatusMu);
      service_.backupStatus = outcome.status;
      service_.lastRunError = outcome.error ? outcome.error->message() : std::string();
    }
    service_.running = false;
    {
      MutexLock l(mu_);
      ++runs_;
    }
    // Counted from the end of the run, so a long backup does not shorten the pause.
    deadline = service_.store.clock.steadyNow() + (outcome.verified() ? std::chrono::seconds(kBackupSuccessDelay)
                                                             : std::chrono::seconds(kBackupRetryDelay));
  }
}

void BackupService::runBackupWorker(WakeSignal& stop) { BackupWorker(*this, stop).run(); }

}  // namespace ov
