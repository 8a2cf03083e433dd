// The host's own lines on standard error, beside the provider's log and in
// one order with it: both go through the standard-error writer.
#pragma once

#include <string>

#include "platform/linux/LogWriter.h"

namespace linuxhost {

inline void hostLine(const std::string& text) {
  platform::queueStandardErrorLine("tunnel-host: ", text);
}

}  // namespace linuxhost
