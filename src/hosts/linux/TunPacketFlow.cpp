#include "hosts/linux/TunPacketFlow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "hosts/linux/HostLog.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

// Larger than any packet a TUN interface can carry (its MTU is at most 65535).
constexpr std::size_t kReadBufferSize = 65536;

}  // namespace

// Shared with the reader thread, so a flow destroyed on that very thread
// leaves the thread something valid to finish with.
struct TunPacketFlow::State {
  explicit State(platform::UniqueFd descriptor)
      : tun(std::move(descriptor)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run();
  // Waits for the descriptor or the stop signal; false once stopping.
  bool waitReadable();
  bool stopping();

  const platform::UniqueFd tun;
  const platform::UniqueFd wake;  // written once, by shutdown()

  std::mutex mutex;
  std::condition_variable handlerQueued;
  std::deque<platform::PacketReadHandler> pending;
  bool stop = false;
  bool idle = false;  // the reader waits on handlerQueued
};

std::int32_t TunPacketFlow::protocolLabel(const platform::NSData& packet) {
  if (!packet.empty() && (packet[0] >> 4) == 4) return platform::kPacketProtocolIPv4;
  return platform::kPacketProtocolIPv6;
}

TunPacketFlow::TunPacketFlow(platform::UniqueFd descriptor)
    : state_(std::make_shared<State>(std::move(descriptor))) {
  if (!state_->wake) std::abort();
  reader_ = std::thread([state = state_] { state->run(); });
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
                                 std::vector<platform::NSNumber> /*protocols*/) {
  // Without a packet-information header the kernel tells the family from the
  // version nibble itself, so the labels carry nothing the write needs.
  bool all = true;
  for (const auto& packet : packets) {
    ssize_t n = 0;
    do {
      n = ::write(state_->tun.get(), packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(packet.size())) all = false;
  }
  return all;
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
          packets.emplace_back(buffer.begin(), buffer.begin() + n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // The interface is gone (end of file) or broken: nothing will make it
        // readable again, so stop reading rather than spin on it.
        hostLine("reading the TUN interface failed: " +
                 (n == 0 ? std::string("end of file") : platform::systemErrorText(errno)));
        std::unique_lock lock(mutex);
        handlerQueued.wait(lock, [this] { return stop; });
        return;
      }
      if (packets.empty() && !waitReadable()) return;
    }

    std::vector<platform::NSNumber> protocols;
    protocols.reserve(packets.size());
    for (const auto& packet : packets) {
      protocols.push_back(platform::NSNumber::fromInt64(protocolLabel(packet)));
    }
    handler(std::move(packets), std::move(protocols));
  }
}

}  // namespace linuxhost
