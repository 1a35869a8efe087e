// The process-wide flag of the desktop window.
#include "common/program.h"

namespace ov {

std::atomic<bool> desktopWindowReady{false};

}  // namespace ov
