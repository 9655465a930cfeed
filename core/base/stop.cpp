#include "core/base/stop.hpp"

namespace ondrel::core {

StopSignal& process_stop() noexcept {
  // Never destroyed: threads still blocked in a transfer may read it while the process ends.
  static StopSignal* const signal = new StopSignal();
  return *signal;
}

}  // namespace ondrel::core
