// Per-packet cost of each relay direction through the provider, beside a bare
// loop that makes the same system calls, to show how close the relay runs to
// the system-call limit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>

#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace {

using platform::NSData;
using platform::UniqueFd;

constexpr std::size_t kPacketSize = 1280;
constexpr int kBurst = 32;  // datagrams in flight at once; fits the default socket buffers

// A packet flow that only counts: the benchmark measures the relay, not a recorder.
class CountingFlow final : public platform::NEPacketTunnelFlow {
 public:
  void readPacketsWithCompletionHandler(platform::PacketReadHandler handler) override {
    std::lock_guard lock(mutex_);
    pending_ = std::move(handler);
  }
  bool writePackets(std::vector<NSData> packets, std::vector<platform::NSNumber>) override {
    count(packets.size());
    return true;
  }
  // Takes the lent bytes as the Linux interface does, without a copy.
  bool writePacketBytes(std::span<const platform::PacketBytes> packets,
                        std::span<const platform::NSNumber>) override {
    count(packets.size());
    return true;
  }
  void deliver(std::vector<NSData> packets) {
    platform::PacketReadHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = std::move(pending_);
    }
    if (handler) handler(std::move(packets), {});
  }
  void waitForWritten(std::uint64_t target) {
    for (std::uint64_t seen = written_.load(); seen < target; seen = written_.load()) {
      written_.wait(seen);
    }
  }
  std::uint64_t written() const { return written_.load(); }

 private:
  void count(std::size_t packets) {
    written_.fetch_add(packets);
    written_.notify_one();
  }

  std::mutex mutex_;
  platform::PacketReadHandler pending_;
  std::atomic<std::uint64_t> written_{0};
};

class BenchHost final : public platform::NEProviderHost {
 public:
  void setTunnelNetworkSettings(std::shared_ptr<const platform::NEPacketTunnelNetworkSettings>,
                                platform::ErrorHandler completion) override {
    completion(nullptr);
  }
  std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() override { return flow; }
  std::shared_ptr<CountingFlow> flow = std::make_shared<CountingFlow>();
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd boundUdp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

sockaddr_in localAddress(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

void connectTo(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::abort();
  }
}

// A provider forwarding between a counting flow and a companion socket.
struct Relay {
  Relay() {
    platform::LogCapture quiet;
    provider->attachHost(host);
    const auto port = ntohs(localAddress(companion.get()).sin_port);
    provider->startTunnelWithOptions(
        platform::NSDictionary{{"address", std::string("fd00::2")},
                               {"prefixLength", platform::NSNumber::fromInt64(64)},
                               {"mtu", platform::NSNumber::fromInt64(1400)},
                               {"port", platform::NSNumber::fromInt64(port)}},
        [](platform::NSErrorRef error) {
          if (error) std::abort();
        });
    connectTo(companion.get(), localAddress(provider->udpFD.load()));
  }
  ~Relay() {
    platform::LogCapture quiet;
    provider->stopTunnelWithReason(0, [] {});
    while (provider->udpFD.load() >= 0) std::this_thread::yield();
  }
  UniqueFd companion = boundUdp();
  std::shared_ptr<BenchHost> host = std::make_shared<BenchHost>();
  std::shared_ptr<tunnel::PacketTunnelProvider> provider =
      std::make_shared<tunnel::PacketTunnelProvider>();
};

// Companion -> provider -> packet flow: read source wakeup, recv, write to the flow.
void BM_UdpToTunnel_Relay(benchmark::State& state) {
  Relay relay;
  const NSData packet(kPacketSize, 0x60);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (::send(relay.companion.get(), packet.data(), packet.size(), 0) < 0) std::abort();
    }
    sent += kBurst;
    relay.host->flow->waitForWritten(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent * kPacketSize));
}
BENCHMARK(BM_UdpToTunnel_Relay)->UseRealTime();

// The same system calls with nothing around them: send; epoll_wait, recv.
void BM_UdpToTunnel_BareSyscalls(benchmark::State& state) {
  UniqueFd companion = boundUdp();
  UniqueFd relay(::socket(AF_INET, SOCK_DGRAM, 0));
  connectTo(relay.get(), localAddress(companion.get()));
  connectTo(companion.get(), localAddress(relay.get()));
  UniqueFd epoll(::epoll_create1(0));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, relay.get(), &ev);
  const NSData packet(kPacketSize, 0x60);
  NSData buffer(1440);
  std::uint64_t moved = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (::send(companion.get(), packet.data(), packet.size(), 0) < 0) std::abort();
    }
    for (int i = 0; i < kBurst; ++i) {
      epoll_event out{};
      ::epoll_wait(epoll.get(), &out, 1, -1);
      benchmark::DoNotOptimize(::recv(relay.get(), buffer.data(), buffer.size(), 0));
    }
    moved += kBurst;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(moved));
  state.SetBytesProcessed(static_cast<std::int64_t>(moved * kPacketSize));
}
BENCHMARK(BM_UdpToTunnel_BareSyscalls)->UseRealTime();

// Packet flow -> provider -> companion: one send per packet, then the companion drains.
void BM_TunnelToUdp_Relay(benchmark::State& state) {
  Relay relay;
  const std::vector<NSData> batch(kBurst, NSData(kPacketSize, 0x60));
  NSData buffer(2048);
  std::uint64_t moved = 0;
  for (auto _ : state) {
    relay.host->flow->deliver(batch);
    for (int i = 0; i < kBurst; ++i) {
      benchmark::DoNotOptimize(::recv(relay.companion.get(), buffer.data(), buffer.size(), 0));
    }
    moved += kBurst;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(moved));
  state.SetBytesProcessed(static_cast<std::int64_t>(moved * kPacketSize));
}
BENCHMARK(BM_TunnelToUdp_Relay)->UseRealTime();

void BM_TunnelToUdp_BareSyscalls(benchmark::State& state) {
  UniqueFd companion = boundUdp();
  UniqueFd relay(::socket(AF_INET, SOCK_DGRAM, 0));
  connectTo(relay.get(), localAddress(companion.get()));
  const std::vector<NSData> batch(kBurst, NSData(kPacketSize, 0x60));
  NSData buffer(2048);
  std::uint64_t moved = 0;
  for (auto _ : state) {
    for (const NSData& packet : batch) {
      if (::send(relay.get(), packet.data(), packet.size(), 0) < 0) std::abort();
    }
    for (int i = 0; i < kBurst; ++i) {
      benchmark::DoNotOptimize(::recv(companion.get(), buffer.data(), buffer.size(), 0));
    }
    moved += kBurst;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(moved));
  state.SetBytesProcessed(static_cast<std::int64_t>(moved * kPacketSize));
}
BENCHMARK(BM_TunnelToUdp_BareSyscalls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
