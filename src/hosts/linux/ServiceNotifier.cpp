#include "hosts/linux/ServiceNotifier.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/SystemError.h"

namespace linuxhost {

ServiceNotifier::ServiceNotifier(const char* address, Report report) : report_(std::move(report)) {
  if (address == nullptr || address[0] == '\0') return;
  enabled_ = true;
  const std::string name(address);
  if (name[0] != '/' && name[0] != '@') {
    setupError_ = "unsupported NOTIFY_SOCKET address " + name;
    return;
  }
  if (name.size() > sizeof address_.sun_path) {
    setupError_ = "NOTIFY_SOCKET address too long: " + name;
    return;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name.data(), name.size());
  // An abstract name starts with a zero byte and is exactly as long as given.
  if (name[0] == '@') address_.sun_path[0] = '\0';
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) setupError_ = "cannot create a socket: " + platform::systemErrorText(errno);
}

bool ServiceNotifier::notify(std::string_view state) {
  if (!enabled_) return false;
  if (!setupError_.empty()) {
    fail(setupError_);
    return false;
  }
  const ssize_t sent =
      ::sendto(socket_.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  if (sent == static_cast<ssize_t>(state.size())) return true;
  fail(sent < 0 ? platform::systemErrorText(errno) : std::string("short send"));
  return false;
}

void ServiceNotifier::fail(const std::string& why) {
  if (reported_) return;
  reported_ = true;
  if (report_) report_("cannot notify the service manager: " + why);
}

}  // namespace linuxhost
