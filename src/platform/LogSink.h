// Where the log channel's messages go on this OS; one file per OS implements it.
#pragma once

#include <string_view>

#include "platform/Log.h"

namespace platform::detail {

// Writes one message of `log` at the default type, unredacted. Never blocks
// for long; called from any thread.
void writeToSystemLog(const OSLog& log, std::string_view message);

}  // namespace platform::detail
