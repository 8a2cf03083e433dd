#include "FakeOsLog.h"

#include <cstdarg>
#include <memory>

struct os_log_s {};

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
  // Only the form the log sink uses carries a text to record.
  std::string text = f == "%{public}s" ? std::string(va_arg(args, const char*)) : std::string();
  va_end(args);
  fake_os_log::state().written.push_back({log, type, f, std::move(text)});
}
