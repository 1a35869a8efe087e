// The backup service's construction; its runs are in snapshot.cc, restore.cc, integrity.cc
// and worker.cc.
#include "backup/service.h"

namespace ov {

BackupService::BackupService(ArchiveStore& store, SharedMutex& workGate, WakeSignal& wake,
                             platform::FileSystem& files)
    : store(store), workGate(workGate), wake(wake), files(files) {}

}  // namespace ov
