// Shared pieces for tests that drive a provider through the scripted host.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Eventually.h"
#include "hosts/scripted/ScriptedHost.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace testing_support {

using namespace std::chrono_literals;

// Records the calls of one start's completion callback.
struct StartResult {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  platform::NSErrorRef error;

  platform::ErrorHandler handler() {
    return [this](platform::NSErrorRef e) {
      std::lock_guard lock(mutex);
      ++calls;
      error = std::move(e);
      changed.notify_all();
    };
  }
  int callCount() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The companion's side of the relay: a UDP socket on 127.0.0.1.
class Companion {
 public:
  explicit Companion(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

  // Sends to the local address of the provider's relay socket.
  void sendTo(int relayFd, const platform::NSData& bytes) const {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getsockname(relayFd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    ASSERT_EQ(::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                       length),
              static_cast<ssize_t>(bytes.size()));
  }

  std::optional<platform::NSData> receive(std::chrono::milliseconds timeout = 5s) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    platform::NSData buffer(70000);
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

inline platform::NSDictionary optionsFor(std::int64_t port, std::int64_t mtu = 1400,
                                         std::string address = "fd00::2",
                                         std::int64_t prefix = 64) {
  return platform::NSDictionary{{"address", std::move(address)},
                                {"prefixLength", platform::NSNumber::fromInt64(prefix)},
                                {"mtu", platform::NSNumber::fromInt64(mtu)},
                                {"port", platform::NSNumber::fromInt64(port)}};
}

inline bool descriptorIsOpen(int fd) {
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() { provider->attachHost(host); }
  // An unanswered continuation holds the provider, which holds the host.
  ~ProviderTest() override { host->dropContinuations(); }

  // Starts and lets the host apply the settings; returns the completion's record.
  std::shared_ptr<StartResult> start(const platform::NSDictionary& options) {
    auto result = std::make_shared<StartResult>();
    provider->startTunnelWithOptions(options, result->handler());
    host->answerSettings();
    return result;
  }

  void stop(std::int64_t reason = 0) {
    provider->stopTunnelWithReason(reason, [] {});
  }

  bool logged(const std::string& message) const {
    for (const auto& m : log.messages()) {
      if (m == message) return true;
    }
    return false;
  }

  platform::LogCapture log;
  std::shared_ptr<hosts::scripted::ScriptedHost> host =
      std::make_shared<hosts::scripted::ScriptedHost>();
  std::shared_ptr<tunnel::PacketTunnelProvider> provider =
      std::make_shared<tunnel::PacketTunnelProvider>();
};

}  // namespace testing_support
