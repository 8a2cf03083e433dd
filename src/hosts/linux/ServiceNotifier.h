// Tells a service manager how the tunnel is doing over the notification
// socket named in NOTIFY_SOCKET (systemd's Type=notify): one datagram per state
// change, e.g. "READY=1". Hand-written: the protocol is one sendto(), and a
// send must never wait for the manager.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace linuxhost {

class ServiceNotifier {
 public:
  using Report = std::function<void(const std::string&)>;

  // `address` is NOTIFY_SOCKET's value: a path, or '@' and an abstract name.
  // Null or empty: notify() sends nothing. `report` hears about the first
  // failure only, so a manager that went away costs one line.
  ServiceNotifier(const char* address, Report report);

  // Sends `state` ("READY=1", "STOPPING=1", ...) without waiting. False when
  // it was not delivered (or no socket is named); never fatal.
  bool notify(std::string_view state);

  bool enabled() const { return enabled_; }

 private:
  void fail(const std::string& why);

  bool enabled_ = false;
  bool reported_ = false;
  std::string setupError_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  platform::UniqueFd socket_;
  Report report_;
};

}  // namespace linuxhost
