// The packet flow on a TUN descriptor that carries the packet-information
// header (struct tun_pi) before each packet.
//
// One reader thread per flow answers the outstanding reads: it reads every
// packet already queued (up to kMaxBatch) and calls the oldest handler with
// them, without holding any lock. With nothing queued it sleeps in read()
// itself, so a lone packet costs one system call; a stop wakes it with a
// signal. With no read outstanding it sleeps on a condition variable, so an
// idle tunnel costs nothing. Writes go straight from the caller's thread to the
// descriptor, one writev() per packet, so neither direction waits on the other.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "hosts/linux/CompanionLink.h"
#include "platform/NetworkExtension.h"
#include "platform/UniqueFd.h"

namespace linuxhost {

// Whether the packet flow passes traffic, and what it dropped while it did not.
// An opening may be a lease that ends by itself, so that whoever renews it
// holds the traffic by falling silent.
class TrafficGate {
 public:
  explicit TrafficGate(bool open) : until_(open ? kForever : kClosed) {}
  bool open() const {
    const std::int64_t until = until_.load(std::memory_order_relaxed);
    return until == kForever || now() < until;
  }
  void set(bool open) { until_.store(open ? kForever : kClosed, std::memory_order_relaxed); }
  // Open until `until`, a time of now()'s clock.
  void openUntil(std::int64_t until) { until_.store(until, std::memory_order_relaxed); }
  // Nanoseconds on the coarse monotonic clock: a few nanoseconds to read, in
  // ticks of a few milliseconds.
  static std::int64_t now() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &time);
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
  }
  void countDropped(std::size_t packets) { dropped_.fetch_add(packets, std::memory_order_relaxed); }
  std::uint64_t takeDropped() { return dropped_.exchange(0, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kClosed = INT64_MIN;
  static constexpr std::int64_t kForever = INT64_MAX;
  std::atomic<std::int64_t> until_;
  std::atomic<std::uint64_t> dropped_{0};
};

// Packets the flow did not pass on, by cause. The packet paths only add to
// these; whoever reports them takes the counts.
struct PacketRefusals {
  struct Counts {
    std::uint64_t notVersion6 = 0;      // labelled IPv6, version nibble not 6
    std::uint64_t notVersion4 = 0;      // labelled IPv4, version nibble not 4
    std::uint64_t unknownLabel = 0;     // labelled neither IPv4 nor IPv6, or not labelled
    std::uint64_t empty = 0;            // no bytes to write
    std::uint64_t interfaceFailed = 0;  // the kernel failed the write
    std::uint64_t unknownFamily = 0;    // read with a header naming neither IPv4 nor IPv6
    std::uint64_t cut = 0;              // shorter than its IPv6 payload length says
    std::uint64_t total() const;
  };

  std::atomic<std::uint64_t> notVersion6{0};
  std::atomic<std::uint64_t> notVersion4{0};
  std::atomic<std::uint64_t> unknownLabel{0};
  std::atomic<std::uint64_t> empty{0};
  std::atomic<std::uint64_t> interfaceFailed{0};
  std::atomic<std::uint64_t> unknownFamily{0};
  std::atomic<std::uint64_t> cut{0};

  // The counts since the last take, leaving zero behind.
  Counts take();
};

// "N1 cause1, N2 cause2": the non-zero counts with their causes.
std::string describeRefusals(const PacketRefusals::Counts& counts);

// What the flow relayed, each way, and what it dropped while the gate was
// closed. The reader adds to the up counts once per batch and each writer to
// the down counts once per call, without a lock; read them whenever.
struct RelayedTraffic {
  // Apart, so the reader and the writers do not share a cache line.
  alignas(64) std::atomic<std::uint64_t> upPackets{0};
  std::atomic<std::uint64_t> upBytes{0};
  alignas(64) std::atomic<std::uint64_t> downPackets{0};
  std::atomic<std::uint64_t> downBytes{0};
  std::atomic<std::uint64_t> held{0};
};

// How a TunPacketFlow tells its owner what happened to it.
struct TunFlowReports {
  // Called at most once, from the reader thread or a writer's thread, when
  // the interface is gone (or broken for good); the text says why. It must
  // not block and must not call back into the flow.
  std::function<void(const std::string& cause)> interfaceLost;
  // Counted into; the flow makes its own when none is given.
  std::shared_ptr<PacketRefusals> refusals;
  // While it is closed, packets read are dropped instead of handed over
  // (reading goes on) and packets to write are dropped. None: always open.
  std::shared_ptr<TrafficGate> gate = nullptr;
  // Counted into; the flow makes its own when none is given.
  std::shared_ptr<RelayedTraffic> traffic = nullptr;
  // Told of every datagram the companion sent (written or not). None: not told.
  std::shared_ptr<CompanionLink> companion = nullptr;
};

class TunPacketFlow final : public platform::NEPacketTunnelFlow {
 public:
  static constexpr std::size_t kMaxBatch = 64;

  using Reports = TunFlowReports;

  // The descriptor must deliver one packet, header first, per read(); the
  // flow makes it blocking (a TUN descriptor's writes never wait). It takes
  // SIGURG for itself. Check startError() before use.
  explicit TunPacketFlow(platform::UniqueFd descriptor, Reports reports = {});
  ~TunPacketFlow() override;
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  void readPacketsWithCompletionHandler(platform::PacketReadHandler handler) override;
  // The packets lent where the reader read them, without their labels.
  void readPacketBytesWithCompletionHandler(platform::PacketBytesReadHandler handler) override;
  // Each packet goes out with the family of its label, or is refused and
  // counted when the label is unknown, the packet empty or its version
  // nibble not the label's.
  bool writePackets(std::vector<platform::NSData> packets,
                    std::vector<platform::NSNumber> protocols) override;
  // The same, straight from the lent bytes.
  bool writePacketBytes(std::span<const platform::PacketBytes> packets,
                        std::span<const platform::NSNumber> protocols) override;
  // Counted as refused, empty.
  void noteEmptyDatagram() override;

  // Stops the reader and drops the handlers still waiting (they may hold the
  // provider). Idempotent; later reads are dropped, writes still go out.
  void shutdown();

  // Shuts down, then lets go of the interface now rather than when the last
  // owner goes: the descriptor is pointed at /dev/null, so a writer that
  // still uses it writes nowhere instead of to a reused descriptor. 0, or
  // the errno.
  int releaseInterface();

  // 0, or the errno of what kept the reader from starting; such a flow never
  // completes a read.
  int startError() const { return startError_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread reader_;
  int startError_ = 0;
};

}  // namespace linuxhost
