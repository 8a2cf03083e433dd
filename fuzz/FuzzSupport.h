// Pieces shared by the fuzz targets: a front-to-back reader of the input and
// the check that turns a broken property into a crash libFuzzer keeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace fuzzing {

// Fails the input: a message for whoever reads the crash report, then a trap
// (not an exception, which a callback might swallow).
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Reads the input from the front; past the end every byte reads as 0, so any
// input decodes to something and a short input written by hand stays readable.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  template <typename T>
  T raw() {
    unsigned char bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = byte();
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  // A length byte, then that many bytes (fewer at the end of the input).
  std::string text() {
    const std::size_t length = byte();
    const std::size_t available = std::min(length, size_ - pos_);
    std::string out(reinterpret_cast<const char*>(data_ + pos_), available);
    pos_ += available;
    return out;
  }

  bool atEnd() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace fuzzing
