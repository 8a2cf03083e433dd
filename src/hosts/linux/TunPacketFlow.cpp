#include "hosts/linux/TunPacketFlow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "platform/SystemError.h"

namespace linuxhost {

namespace {

// Larger than any packet a TUN interface can carry (its MTU is at most 65535),
// so the kernel never has to cut one.
constexpr std::size_t kReadBufferSize = sizeof(tun_pi) + 65536;

// Where a batch is read, packet after packet, so that its packets can be lent
// as they lie: room for kMaxBatch packets of a few kilobytes. A read is made
// only with kReadBufferSize left.
constexpr std::size_t kBatchArenaSize = 4 * kReadBufferSize;

// Interrupts the reader's blocking read for a stop. Ignored by default, so a
// stray one elsewhere in the process does nothing.
constexpr int kWakeSignal = SIGURG;

// How often a stop signals the reader again, in case the signal came just
// before the reader entered read().
constexpr auto kWakeRetry = std::chrono::milliseconds(1);

// A blocking read that returns sooner than this found its packet queued. One
// that slept returns later: it costs at least a wakeup.
constexpr auto kQueuedRead = std::chrono::microseconds(4);

// Blocking reads in a row that found their packet queued before the reader
// looks for more without waiting: a pair, common even at low rates, then
// costs no read that finds nothing; a longer burst is batched.
constexpr int kQueuedReadsBeforeBatching = 2;

// Installed once, without SA_RESTART, so that the signal ends the read with
// EINTR instead of restarting it.
int installWakeHandler() {
  static const int error = [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    return ::sigaction(kWakeSignal, &action, nullptr) == 0 ? 0 : errno;
  }();
  return error;
}

// Clears O_NONBLOCK: the reader waits in read() itself. Writes to a TUN
// descriptor never wait either way (its send buffer is unbounded).
int makeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_NONBLOCK) == 0) return 0;
  return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : errno;
}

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
  // The copies, or the packets lent where they were read.
  using Handler = std::variant<platform::PacketReadHandler, platform::PacketBytesReadHandler>;

  State(platform::UniqueFd descriptor, Reports givenReports)
      : tun(std::move(descriptor)), reports(std::move(givenReports)) {
    if (!reports.refusals) reports.refusals = std::make_shared<PacketRefusals>();
    if (!reports.traffic) reports.traffic = std::make_shared<RelayedTraffic>();
  }

  void run();
  void queueRead(Handler handler);
  // One packet into `buffer`, as read() answers: waiting for it, or -1 with
  // ECANCELED once stopping.
  ssize_t readWaiting(std::uint8_t* buffer);
  // The same without waiting: -1 with EAGAIN when nothing is queued.
  ssize_t readQueued(std::uint8_t* buffer);
  // Signals the reader until it has returned; bounded by the handler it may
  // be running.
  void awaitReaderEnd();
  // error 0: end of file.
  void reportLost(int error);

  const platform::UniqueFd tun;
  Reports reports;  // not changed after construction
  std::atomic<bool> lostReported{false};
  bool noWaitFlag = true;  // reader only: preadv2() takes RWF_NOWAIT here

  std::mutex mutex;
  std::condition_variable handlerQueued;
  std::condition_variable readerEnded;
  std::deque<Handler> pending;
  bool stop = false;
  bool idle = false;      // the reader waits on handlerQueued
  bool inRead = false;    // the reader is in, or about to enter, its blocking read
  bool finished = false;  // run() has returned
  pthread_t reader{};     // valid while inRead
};

TunPacketFlow::TunPacketFlow(platform::UniqueFd descriptor, Reports reports)
    : state_(std::make_shared<State>(std::move(descriptor), std::move(reports))) {
  if (const int error = installWakeHandler(); error != 0) {
    startError_ = error;
    return;
  }
  if (const int error = makeBlocking(state_->tun.get()); error != 0) {
    startError_ = error;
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
  std::deque<State::Handler> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    dropped.swap(state_->pending);
  }
  state_->handlerQueued.notify_all();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // the thread holds the state and returns on its own
    } else {
      state_->awaitReaderEnd();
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
  if (handler) state_->queueRead(std::move(handler));
}

void TunPacketFlow::readPacketBytesWithCompletionHandler(platform::PacketBytesReadHandler handler) {
  if (handler) state_->queueRead(std::move(handler));
}

void TunPacketFlow::State::queueRead(Handler handler) {
  bool wakeReader = false;
  {
    std::lock_guard lock(mutex);
    if (stop) return;
    pending.push_back(std::move(handler));
    // A call from inside a completion runs on the reader itself: no wakeup needed.
    wakeReader = idle;
  }
  if (wakeReader) handlerQueued.notify_one();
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

void TunPacketFlow::State::awaitReaderEnd() {
  std::unique_lock lock(mutex);
  while (!finished) {
    // Under the lock, so the signal meets the reader only in its read or on
    // the way in or out, never in a handler.
    if (inRead) ::pthread_kill(reader, kWakeSignal);
    readerEnded.wait_for(lock, kWakeRetry);
  }
}

ssize_t TunPacketFlow::State::readWaiting(std::uint8_t* buffer) {
  {
    std::lock_guard lock(mutex);
    if (stop) {
      errno = ECANCELED;
      return -1;
    }
    inRead = true;
    reader = ::pthread_self();
  }
  const ssize_t n = ::read(tun.get(), buffer, kReadBufferSize);
  const int error = errno;
  {
    std::lock_guard lock(mutex);
    inRead = false;
  }
  errno = error;
  return n;
}

ssize_t TunPacketFlow::State::readQueued(std::uint8_t* buffer) {
  iovec part{buffer, kReadBufferSize};
  if (noWaitFlag) {
    const ssize_t n = ::preadv2(tun.get(), &part, 1, -1, RWF_NOWAIT);
    // A kernel, descriptor or system-call filter without it (an emulator
    // answers ENOSYS, a filter EPERM): ask poll() first from now on; the
    // read after it reports what is really wrong with the descriptor.
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS && errno != EPERM)) {
      return n;
    }
    noWaitFlag = false;
  }
  // Only a poll that saw the descriptor readable lets the read go ahead: any
  // other answer (none ready, or poll itself failing, as it does with no
  // descriptor to spare) counts as nothing queued, so the reader waits in
  // readWaiting(), where a stop can reach it, never in this read.
  pollfd readable{tun.get(), POLLIN, 0};
  if (::poll(&readable, 1, 0) != 1) {
    errno = EAGAIN;
    return -1;
  }
  return ::readv(tun.get(), &part, 1);
}

void TunPacketFlow::State::run() {
  struct Finish {
    State& state;
    ~Finish() {
      {
        std::lock_guard lock(state.mutex);
        state.finished = true;
      }
      state.readerEnded.notify_all();
    }
  } finish{*this};
  sigset_t wakeSignal;
  sigemptyset(&wakeSignal);
  sigaddset(&wakeSignal, kWakeSignal);
  ::pthread_sigmask(SIG_UNBLOCK, &wakeSignal, nullptr);

  std::vector<std::uint8_t> arena(kBatchArenaSize);
  std::array<platform::PacketBytes, kMaxBatch> packets{};
  std::array<std::int32_t, kMaxBatch> labels{};
  // Whether packets are known to be queued: then the next batch starts
  // without waiting. A lone packet thus costs one blocking read, and a burst
  // its reads and one EAGAIN.
  bool queued = true;
  int queuedReads = 0;  // in a row
  for (;;) {
    Handler handler;
    {
      std::unique_lock lock(mutex);
      if (pending.empty() && !stop) {
        idle = true;
        handlerQueued.wait(lock, [this] { return stop || !pending.empty(); });
        idle = false;
        queued = true;  // packets may have come in while no read was asked for
      }
      if (stop) return;
      handler = std::move(pending.front());
      pending.pop_front();
    }

    std::size_t count = 0;
    while (count == 0) {
      bool waitFirst = !queued;
      std::size_t used = 0;  // of the arena
      while (count < kMaxBatch && arena.size() - used >= kReadBufferSize) {
        const bool wait = waitFirst && count == 0;
        std::uint8_t* const at = arena.data() + used;
        const auto started =
            wait ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const ssize_t n = wait ? readWaiting(at) : readQueued(at);
        if (n > 0) {
          const auto label = labelRead(at, static_cast<std::size_t>(n));
          if (!label) {
            // A label names only IPv4 or IPv6: anything else is dropped, counted.
            add(reports.refusals->unknownFamily);
            continue;
          }
          labels[count] = *label;
          packets[count++] = {at + sizeof(tun_pi), static_cast<std::size_t>(n) - sizeof(tun_pi)};
          used += static_cast<std::size_t>(n);
          if (wait) {
            const bool slept = std::chrono::steady_clock::now() - started >= kQueuedRead;
            queuedReads = slept ? 0 : queuedReads + 1;
            if (queuedReads < kQueuedReadsBeforeBatching) break;
            queuedReads = 0;
          }
          continue;
        }
        if (n < 0 && errno == EINTR) continue;  // a stop: the next readWaiting() says so
        if (n < 0 && errno == ECANCELED) return;
        if (n < 0 && errno == EAGAIN) {
          if (count != 0) break;
          waitFirst = true;
          continue;
        }
        int error = n == 0 ? 0 : errno;
        // A read waiting when the interface goes answers EFAULT: the kernel
        // shuts the queue down a moment before it lets the descriptor go, so
        // a read right after may still find only an empty queue. The buffer
        // is always valid, so this EFAULT can only mean the interface was
        // deleted.
        if (error == EFAULT) error = EBADFD;
        // The interface is gone (end of file) or broken: nothing will make it
        // readable again, so stop reading rather than spin on it.
        reportLost(error);
        std::unique_lock lock(mutex);
        handlerQueued.wait(lock, [this] { return stop; });
        return;
      }
      // Ended full, not by finding nothing: more is waiting.
      queued = count == kMaxBatch || arena.size() - used < kReadBufferSize;
      // After a burst one read that finds its packet queued means the burst goes on.
      if (count > 1) queuedReads = kQueuedReadsBeforeBatching - 1;
      // Held: the handler waits for traffic that may pass.
      if (TrafficGate* gate = reports.gate.get(); gate && count != 0 && !gate->open()) {
        gate->countDropped(count);
        reports.traffic->held.fetch_add(count, std::memory_order_relaxed);
        count = 0;
      }
    }

    const std::span<const platform::PacketBytes> batch(packets.data(), count);
    std::uint64_t bytes = 0;
    for (const platform::PacketBytes packet : batch) bytes += packet.size();
    reports.traffic->upPackets.fetch_add(count, std::memory_order_relaxed);
    reports.traffic->upBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (auto* lend = std::get_if<platform::PacketBytesReadHandler>(&handler)) {
      (*lend)(batch);
      continue;
    }
    std::vector<platform::NSData> copies;
    std::vector<platform::NSNumber> protocols;
    copies.reserve(count);
    protocols.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      copies.emplace_back(batch[i].begin(), batch[i].end());
      protocols.push_back(platform::NSNumber::fromInt64(labels[i]));
    }
    std::get<platform::PacketReadHandler>(handler)(std::move(copies), std::move(protocols));
  }
}

}  // namespace linuxhost
