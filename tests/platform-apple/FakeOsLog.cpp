#include "FakeOsLog.h"

#include <cstdarg>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

struct os_log_s {};
struct __CFString {
  std::string text;
};

namespace fake_cf {
namespace {

// Every string made and not yet released, owned here until CFRelease.
std::map<const __CFString*, std::unique_ptr<__CFString>> strings;
bool failNext = false;

// Strict UTF-8, decoded: what the system's string refuses is refused here too.
bool isUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    if (lead >= 0xF0) {
      extra = 3;
    } else if (lead >= 0xE0) {
      extra = 2;
    } else if (lead >= 0xC0) {
      extra = 1;
    } else if (lead >= 0x80) {
      return false;
    }
    if (bytes.size() - i <= extra) return false;
    unsigned long code = lead & (0x7Fu >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

CFStringRef make(std::string text) {
  auto string = std::make_unique<__CFString>(__CFString{std::move(text)});
  const __CFString* handle = string.get();
  strings.emplace(handle, std::move(string));
  return handle;
}

void release(CFTypeRef object) {
  if (strings.erase(static_cast<const __CFString*>(object)) != 1) {
    throw std::logic_error("CFRelease of a string not made or already released");
  }
}

}  // namespace

long liveStrings() {
  return static_cast<long>(strings.size());
}
void failNextCreate() {
  failNext = true;
}

}  // namespace fake_cf

extern "C" const CFAllocatorRef kCFAllocatorDefault = nullptr;

extern "C" CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                               CFStringEncoding encoding, Boolean external) {
  if (encoding != kCFStringEncodingUTF8 || external) {
    throw std::logic_error("the fake makes strings from plain UTF-8 only");
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes),
                              static_cast<std::size_t>(numBytes));
  if (std::exchange(fake_cf::failNext, false) || !fake_cf::isUtf8(text)) return nullptr;
  return fake_cf::make(std::string(text));
}

extern "C" void CFRelease(CFTypeRef object) {
  fake_cf::release(object);
}

namespace fake_os_log {
namespace {

struct State {
  std::vector<Created> created;
  std::vector<std::unique_ptr<os_log_s>> handles;
  std::vector<Written> written;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

const std::vector<Created>& created() {
  return state().created;
}
const std::vector<Written>& written() {
  return state().written;
}
os_log_t logFor(std::size_t creation) {
  return state().handles.at(creation).get();
}

}  // namespace fake_os_log

extern "C" os_log_t os_log_create(const char* subsystem, const char* category) {
  auto& s = fake_os_log::state();
  s.created.push_back({subsystem, category});
  s.handles.push_back(std::make_unique<os_log_s>());
  return s.handles.back().get();
}

extern "C" void fake_os_log_with_type(os_log_t log, os_log_type_t type, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const std::string f(format);
  // Only the forms the log sink uses carry a text to record.
  std::string text;
  if (f == "%{public}s") {
    text = va_arg(args, const char*);
  } else if (f == "%{public}@") {
    text = va_arg(args, CFStringRef)->text;
  }
  va_end(args);
  fake_os_log::state().written.push_back({log, type, f, std::move(text)});
}
