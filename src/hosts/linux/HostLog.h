// The host's own lines on standard error, beside the provider's log.
#pragma once

#include <unistd.h>

#include <string>

namespace linuxhost {

// One write per line, so it never interleaves with a log line of another thread.
inline void hostLine(const std::string& text) {
  const std::string line = "tunnel-host: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace linuxhost
