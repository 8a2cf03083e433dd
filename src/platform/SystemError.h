#pragma once

#include <cstring>
#include <string>

namespace platform {

// The system's text for an error number (thread-safe form of strerror).
inline std::string systemErrorText(int error) {
  char buf[256];
  return ::strerror_r(error, buf, sizeof buf);
}

}  // namespace platform
