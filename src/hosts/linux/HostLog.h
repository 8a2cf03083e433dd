// The host's own lines on standard error, beside the provider's log.
#pragma once

#include <string>

#include "platform/Log.h"

namespace linuxhost {

inline void hostLine(const std::string& text) {
  platform::writeStandardErrorLine("tunnel-host: ", text);
}

}  // namespace linuxhost
