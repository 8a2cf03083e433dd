#include "hosts/linux/TunPacketFlow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/SystemError.h"

namespace linuxhost {

namespace {

// Larger than any packet a TUN interface can carry (its MTU is at most 65535),
// so the kernel never has to cut one.
constexpr std::size_t kReadBufferSize = sizeof(tun_pi) + 65536;

void add(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// The family for the packet's header, or nullopt once counted as refused.
std::optional<std::uint16_t> familyToWrite(platform::PacketBytes packet,
                                           std::optional<std::int64_t> label,
                                           PacketRefusals& refusals) {
  if (packet.empty()) {
    add(refusals.empty);
    return std::nullopt;
  }
  const int version = packet[0] >> 4;
  if (label == platform::kPacketProtocolIPv6) {
    if (version != 6) {
      add(refusals.notVersion6);
      return std::nullopt;
    }
    // A datagram longer than mtu + 40 reaches the flow cut to that length:
    // its payload length then promises more than it holds.
    constexpr std::size_t kHeader = 40;
    if (packet.size() >= kHeader &&
        kHeader + (std::size_t{packet[4]} << 8 | packet[5]) > packet.size()) {
      add(refusals.cut);
      return std::nullopt;
    }
    return ETH_P_IPV6;
  }
  if (label == platform::kPacketProtocolIPv4) {
    if (version == 4) return ETH_P_IP;
    add(refusals.notVersion4);
    return std::nullopt;
  }
  add(refusals.unknownLabel);
  return std::nullopt;
}

// The label for a packet read with its header, or nullopt for one that is
// neither IPv4 nor IPv6 (or too short to say).
std::optional<std::int32_t> labelRead(const std::uint8_t* data, std::size_t size) {
  tun_pi header{};
  if (size < sizeof header) return std::nullopt;
  std::memcpy(&header, data, sizeof header);
  switch (ntohs(header.proto)) {
    case ETH_P_IPV6:
      return platform::kPacketProtocolIPv6;
    case ETH_P_IP:
      return platform::kPacketProtocolIPv4;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::uint64_t PacketRefusals::Counts::total() const {
  return notVersion6 + notVersion4 + unknownLabel + empty + interfaceFailed + unknownFamily + cut;
}

PacketRefusals::Counts PacketRefusals::take() {
  const auto takeOne = [](std::atomic<std::uint64_t>& counter) {
    return counter.exchange(0, std::memory_order_relaxed);
  };
  return Counts{takeOne(notVersion6), takeOne(notVersion4),     takeOne(unknownLabel),
                takeOne(empty),       takeOne(interfaceFailed), takeOne(unknownFamily),
                takeOne(cut)};
}

std::string describeRefusals(const PacketRefusals::Counts& counts) {
  const std::pair<std::uint64_t, const char*> causes[] = {
      {counts.notVersion6, "labelled IPv6 but not version 6"},
      {counts.notVersion4, "labelled IPv4 but not version 4"},
      {counts.unknownLabel, "labelled neither IPv4 nor IPv6"},
      {counts.empty, "empty"},
      {counts.interfaceFailed, "refused by the interface"},
      {counts.unknownFamily, "read from the interface as neither IPv4 nor IPv6"},
      {counts.cut, "cut short (shorter than their IPv6 payload length says)"},
  };
  std::string text;
  for (const auto& [count, cause] : causes) {
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + cause;
  }
  return text;
}

// Shared with the reader thread, so a flow destroyed on that very thread
// leaves the thread something valid to finish with.
struct TunPacketFlow::State {
  State(platform::UniqueFd descriptor, Reports givenReports)
      : tun(std::move(descriptor)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeError(wake ? 0 : errno),
        reports(std::move(givenReports)) {
    if (!reports.refusals) reports.refusals = std::make_shared<PacketRefusals>();
    if (!reports.traffic) reports.traffic = std::make_shared<RelayedTraffic>();
  }

  void run();
  // Waits for the descriptor or the stop signal; false once stopping.
  bool waitReadable();
  bool stopping();
  // error 0: end of file.
  void reportLost(int error);

  const platform::UniqueFd tun;
  const platform::UniqueFd wake;  // written once, by shutdown()
  const int wakeError;
  Reports reports;  // not changed after construction
  std::atomic<bool> lostReported{false};

  std::mutex mutex;
  std::condition_variable handlerQueued;
  std::deque<platform::PacketReadHandler> pending;
  bool stop = false;
  bool idle = false;  // the reader waits on handlerQueued
};

TunPacketFlow::TunPacketFlow(platform::UniqueFd descriptor, Reports reports)
    : state_(std::make_shared<State>(std::move(descriptor), std::move(reports))) {
  if (!state_->wake) {
    startError_ = state_->wakeError;
    return;
  }
  try {
    reader_ = std::thread([state = state_] { state->run(); });
  } catch (const std::system_error& e) {
    startError_ = e.code().value() > 0 ? e.code().value() : EAGAIN;
  }
}

TunPacketFlow::~TunPacketFlow() {
  shutdown();
}

void TunPacketFlow::shutdown() {
  std::deque<platform::PacketReadHandler> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    dropped.swap(state_->pending);
  }
  state_->handlerQueued.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // the thread holds the state and returns on its own
    } else {
      reader_.join();
    }
  }
  // The handlers are destroyed here, outside the lock.
}

int TunPacketFlow::releaseInterface() {
  shutdown();
  platform::UniqueFd nowhere(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nowhere) return errno;
  // dup3 swaps what the number refers to in one step; a writev under way
  // keeps the interface until it returns.
  return ::dup3(nowhere.get(), state_->tun.get(), O_CLOEXEC) < 0 ? errno : 0;
}

void TunPacketFlow::readPacketsWithCompletionHandler(platform::PacketReadHandler handler) {
  if (!handler) return;
  bool wakeReader = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) return;
    state_->pending.push_back(std::move(handler));
    // A call from inside a completion runs on the reader itself: no wakeup needed.
    wakeReader = state_->idle;
  }
  if (wakeReader) state_->handlerQueued.notify_one();
}

bool TunPacketFlow::writePackets(std::vector<platform::NSData> packets,
                                 std::vector<platform::NSNumber> protocols) {
  const std::vector<platform::PacketBytes> lent(packets.begin(), packets.end());
  return writePacketBytes(lent, protocols);
}

bool TunPacketFlow::writePacketBytes(std::span<const platform::PacketBytes> packets,
                                     std::span<const platform::NSNumber> protocols) {
  if (CompanionLink* companion = state_->reports.companion.get()) companion->answered();
  RelayedTraffic& traffic = *state_->reports.traffic;
  if (TrafficGate* gate = state_->reports.gate.get(); gate && !gate->open()) {
    gate->countDropped(packets.size());
    traffic.held.fetch_add(packets.size(), std::memory_order_relaxed);
    return false;
  }
  PacketRefusals& refusals = *state_->reports.refusals;
  bool all = true;
  std::uint64_t written = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const platform::PacketBytes packet = packets[i];
    const auto label = i < protocols.size() ? protocols[i].exactInt64() : std::nullopt;
    const auto family = familyToWrite(packet, label, refusals);
    if (!family) {
      all = false;
      continue;
    }
    // The header names the family, so the kernel never guesses it from the bytes.
    tun_pi header{0, htons(*family)};
    iovec parts[2] = {{&header, sizeof header},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    ssize_t n = 0;
    do {
      n = ::writev(state_->tun.get(), parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof header + packet.size())) {
      const int error = n < 0 ? errno : 0;
      all = false;
      add(refusals.interfaceFailed);
      if (error == EBADFD) state_->reportLost(error);  // the interface was deleted
      continue;
    }
    ++written;
    bytes += packet.size();
  }
  if (written != 0) {
    traffic.downPackets.fetch_add(written, std::memory_order_relaxed);
    traffic.downBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  return all;
}

void TunPacketFlow::noteEmptyDatagram() {
  if (CompanionLink* companion = state_->reports.companion.get()) companion->answered();
  add(state_->reports.refusals->empty);
}

void TunPacketFlow::State::reportLost(int error) {
  if (lostReported.exchange(true)) return;
  if (reports.interfaceLost) {
    reports.interfaceLost(error == 0 ? std::string("end of file")
                                     : platform::systemErrorText(error));
  }
}

bool TunPacketFlow::State::stopping() {
  std::lock_guard lock(mutex);
  return stop;
}

bool TunPacketFlow::State::waitReadable() {
  pollfd fds[2] = {{tun.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    return !stopping();
  }
}

void TunPacketFlow::State::run() {
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  std::array<std::int32_t, kMaxBatch> labels{};
  for (;;) {
    platform::PacketReadHandler handler;
    {
      std::unique_lock lock(mutex);
      idle = true;
      handlerQueued.wait(lock, [this] { return stop || !pending.empty(); });
      idle = false;
      if (stop) return;
      handler = std::move(pending.front());
      pending.pop_front();
    }

    std::vector<platform::NSData> packets;
    // Read first and poll only when nothing is queued: under load a batch
    // costs its reads and one EAGAIN, no extra wakeup.
    while (packets.empty()) {
      while (packets.size() < kMaxBatch) {
        const ssize_t n = ::read(tun.get(), buffer.data(), buffer.size());
        if (n > 0) {
          const auto label = labelRead(buffer.data(), static_cast<std::size_t>(n));
          if (!label) {
            // A label names only IPv4 or IPv6: anything else is dropped, counted.
            add(reports.refusals->unknownFamily);
            continue;
          }
          labels[packets.size()] = *label;
          packets.emplace_back(buffer.begin() + sizeof(tun_pi), buffer.begin() + n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // The interface is gone (end of file) or broken: nothing will make it
        // readable again, so stop reading rather than spin on it.
        reportLost(n == 0 ? 0 : errno);
        std::unique_lock lock(mutex);
        handlerQueued.wait(lock, [this] { return stop; });
        return;
      }
      // Held: the handler waits for traffic that may pass.
      if (TrafficGate* gate = reports.gate.get(); gate && !packets.empty() && !gate->open()) {
        gate->countDropped(packets.size());
        reports.traffic->held.fetch_add(packets.size(), std::memory_order_relaxed);
        packets.clear();
      }
      if (packets.empty() && !waitReadable()) return;
    }

    std::vector<platform::NSNumber> protocols;
    protocols.reserve(packets.size());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      protocols.push_back(platform::NSNumber::fromInt64(labels[i]));
      bytes += packets[i].size();
    }
    reports.traffic->upPackets.fetch_add(packets.size(), std::memory_order_relaxed);
    reports.traffic->upBytes.fetch_add(bytes, std::memory_order_relaxed);
    handler(std::move(packets), std::move(protocols));
  }
}

}  // namespace linuxhost
