#include "hosts/linux/ServiceNotifier.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

using linuxhost::ServiceNotifier;

// A service manager's end: a datagram socket bound to a path or an abstract name.
struct Listener {
  explicit Listener(const std::string& address) {
    socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    address.copy(un.sun_path, sizeof un.sun_path);
    if (address[0] == '@') un.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    bound = socket && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&un), length) == 0;
  }
  std::optional<std::string> receive() const {
    pollfd fd{socket.get(), POLLIN, 0};
    if (::poll(&fd, 1, 1000) != 1) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  platform::UniqueFd socket;
  bool bound = false;
};

std::string socketPath() {
  return (std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid())))
      .string();
}

TEST(ServiceNotifier, DeliversEachStateToAPathOrAnAbstractName) {
  for (const std::string& address :
       {socketPath(), "@tunnel-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    ::unlink(address.c_str());
    Listener listener(address);
    ASSERT_TRUE(listener.bound);
    std::vector<std::string> reports;
    ServiceNotifier notifier(address.c_str(), [&](const std::string& r) { reports.push_back(r); });
    EXPECT_TRUE(notifier.notify("READY=1\nSTATUS=up"));
    EXPECT_TRUE(notifier.notify("STOPPING=1"));
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=up");
    EXPECT_EQ(listener.receive(), "STOPPING=1");
    EXPECT_TRUE(reports.empty());
    if (address[0] == '/') ::unlink(address.c_str());
  }
}

TEST(ServiceNotifier, WithoutAnAddressNothingIsSentOrReported) {
  for (const char* address : {static_cast<const char*>(nullptr), ""}) {
    int reports = 0;
    ServiceNotifier notifier(address, [&](const std::string&) { ++reports; });
    EXPECT_FALSE(notifier.enabled());
    EXPECT_FALSE(notifier.notify("READY=1"));
    EXPECT_EQ(reports, 0);
  }
}

TEST(ServiceNotifier, AFailureIsReportedOnceWithItsReason) {
  const struct {
    std::string address;
    std::string reason;
  } cases[] = {
      {socketPath() + "-absent", "No such file or directory"},
      {"@tunnel-notify-nobody-" + std::to_string(::getpid()), "Connection refused"},
      {"relative/name", "unsupported NOTIFY_SOCKET address relative/name"},
      {"/" + std::string(200, 'x'), "too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::string> reports;
    ServiceNotifier notifier(c.address.c_str(),
                             [&](const std::string& r) { reports.push_back(r); });
    EXPECT_FALSE(notifier.notify("READY=1"));
    EXPECT_FALSE(notifier.notify("STOPPING=1"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(c.reason), std::string::npos) << reports[0];
  }
}

// A manager that does not read must not hold up the tunnel: with its queue
// full, the send fails at once instead of waiting.
TEST(ServiceNotifier, AFullQueueFailsWithoutWaiting) {
  const std::string address = "@tunnel-notify-full-" + std::to_string(::getpid());
  Listener listener(address);
  ASSERT_TRUE(listener.bound);
  std::vector<std::string> reports;
  ServiceNotifier notifier(address.c_str(), [&](const std::string& r) { reports.push_back(r); });
  int delivered = 0;
  while (notifier.notify("STATUS=filling the queue") && delivered < 100000) ++delivered;
  EXPECT_GT(delivered, 0);
  EXPECT_LT(delivered, 100000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("Resource temporarily unavailable"), std::string::npos) << reports[0];
}

}  // namespace
