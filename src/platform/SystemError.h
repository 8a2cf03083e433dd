#pragma once

#include <cstring>
#include <string>

namespace platform {

namespace detail {

// glibc (with _GNU_SOURCE, which C++ compilers set there) has strerror_r return
// the text, not always in the buffer; every other C library has the POSIX form,
// which fills the buffer and returns 0 or an error number. Overload resolution
// picks whichever this library has.
inline std::string strerrorText(const char* text, const char* /*buffer*/, int /*error*/) {
  return text;
}

inline std::string strerrorText(int failed, const char* buffer, int error) {
  // Most libraries still write their "Unknown error" text when they fail.
  if (failed == 0 || buffer[0] != '\0') return buffer;
  return "Unknown error " + std::to_string(error);
}

}  // namespace detail

// The system's text for an error number (thread-safe form of strerror).
inline std::string systemErrorText(int error) {
  char buffer[256] = {};
  return detail::strerrorText(::strerror_r(error, buffer, sizeof buffer), buffer, error);
}

}  // namespace platform
