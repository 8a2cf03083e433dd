// Paced traffic for bench/compare: plays both ends of a relay between a TUN
// interface and a companion's UDP port, run inside the namespace holding both.
//
//   udp_pace up   --port P --size S --relay-pid PID   interface -> companion
//   udp_pace down --port P --size S --relay-pid PID   companion -> interface
//   udp_pace echo --port P                            64-byte round trips at 1000/s
//
// up and down find the highest rate with under 1% loss (doubling, then
// bisection) and print the relay's CPU time per packet at that rate, summed
// over its threads' schedstat. With --rate PPS they offer that rate only,
// once, and say besides where packets were lost: UDP receive-buffer overflows
// (/proc/net/snmp, snmp6) and the interface's own drops (--ifname). Each
// direction runs on its own: the companion end only sinks (up) or only sends
// (down). The tunnel's addresses are fixed: the relay's interface holds
// fd00::2/64 and traffic goes to fd00::1 through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace {

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr const char* kLocalAddress = "fd00::2";
constexpr const char* kRemoteAddress = "fd00::1";
constexpr std::uint16_t kSinkPort = 9;      // up: what the interface side sends to
constexpr std::uint16_t kDownPort = 40009;  // down: where the interface side counts
constexpr std::uint16_t kEchoPort = 7;      // echo: answered by the companion end
constexpr std::size_t kHeaders = sizeof(ip6_hdr) + sizeof(udphdr);
constexpr int kBatch = 32;

struct Options {
  std::string mode;
  int port = 5555;
  std::size_t size = 64;
  int relayPid = 0;
  double seconds = 1.0;
  double startRate = 20000;
  double maxRate = 1000000;
  int bisections = 6;
  double echoRate = 1000;
  int echoCount = 3000;
  double rate = 0;  // fixed offered rate; 0: search for the highest
  std::string ifname;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "udp_pace: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in6 address6(const char* text, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, text, &a.sin6_addr) != 1) fail("bad address");
  return a;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

UniqueFd udpSocket(int family) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("socket");
  // The counting end must never be what drops: give it room for any burst.
  const int size = 8 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  const timeval timeout{0, 100000};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

template <typename Address>
void bindTo(const UniqueFd& fd, const Address& a) {
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
}

template <typename Address>
void connectTo(const UniqueFd& fd, const Address& a) {
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("connect");
}

// The relay's CPU time so far, in microseconds: the time on a CPU of each of
// its threads (/proc/PID/task/TID/schedstat, in nanoseconds). /proc/PID/stat
// gives it in ticks of 10 ms, too coarse for a trial of a second. A thread
// that ends during a trial takes its time with it; the relays measured here
// keep theirs.
double relayCpuMicros(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double nanoseconds = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    if (in >> onCpu) nanoseconds += onCpu;
  }
  if (error) fail("cannot list the relay's threads in " + tasks);
  return nanoseconds / 1000;
}

// A counter from a /proc/net/snmp-style file: a line of names, then a line of
// values, both starting with `prefix`; or a "name value" line (snmp6).
std::uint64_t netCounter(const char* file, const std::string& prefix, const std::string& name) {
  std::ifstream in(file);
  std::string names;
  std::string values;
  while (std::getline(in, names)) {
    std::istringstream words(names);
    std::string first;
    std::string second;
    words >> first >> second;
    if (first == name) return std::stoull(second);
    if (first != prefix) continue;
    if (!std::getline(in, values)) break;
    std::istringstream keys(names);
    std::istringstream numbers(values);
    std::string key;
    std::string number;
    while (keys >> key && numbers >> number) {
      if (key == name) return std::stoull(number);
    }
  }
  return 0;
}

std::uint64_t interfaceCounter(const std::string& ifname, const char* name) {
  if (ifname.empty()) return 0;
  std::ifstream in("/sys/class/net/" + ifname + "/statistics/" + name);
  std::uint64_t value = 0;
  in >> value;
  return value;
}

// Where packets were dropped on the way, as counted by the kernel.
struct Drops {
  std::uint64_t udp4Rcvbuf = 0;   // the relay's socket (down) or the companion's (up)
  std::uint64_t udp6Rcvbuf = 0;   // the counting sink behind the interface (down)
  std::uint64_t interfaceTx = 0;  // the interface could not queue a packet for the relay (up)
  std::uint64_t interfaceRx = 0;  // the relay's write was dropped on the way in (down)

  static Drops now(const std::string& ifname) {
    return Drops{netCounter("/proc/net/snmp", "Udp:", "RcvbufErrors"),
                 netCounter("/proc/net/snmp6", "", "Udp6RcvbufErrors"),
                 interfaceCounter(ifname, "tx_dropped"), interfaceCounter(ifname, "rx_dropped")};
  }
  Drops since(const Drops& before) const {
    return Drops{udp4Rcvbuf - before.udp4Rcvbuf, udp6Rcvbuf - before.udp6Rcvbuf,
                 interfaceTx - before.interfaceTx, interfaceRx - before.interfaceRx};
  }
};

std::uint16_t checksumFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint32_t sumWords(const std::uint8_t* data, std::size_t size, std::uint32_t sum) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  return sum;
}

// An IPv6 packet of `size` bytes carrying UDP from fd00::1 to fd00::2:port,
// checksummed, as the companion end hands it to the relay.
std::vector<std::uint8_t> inboundPacket(std::size_t size, std::uint16_t port) {
  std::vector<std::uint8_t> packet(size, 0);
  ip6_hdr ip{};
  ip.ip6_flow = htonl(6u << 28);
  ip.ip6_plen = htons(static_cast<std::uint16_t>(size - sizeof ip));
  ip.ip6_nxt = IPPROTO_UDP;
  ip.ip6_hlim = 64;
  ::inet_pton(AF_INET6, kRemoteAddress, &ip.ip6_src);
  ::inet_pton(AF_INET6, kLocalAddress, &ip.ip6_dst);
  udphdr udp{};
  udp.uh_sport = htons(kSinkPort);
  udp.uh_dport = htons(port);
  udp.uh_ulen = htons(static_cast<std::uint16_t>(size - sizeof ip));
  for (std::size_t i = kHeaders; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i);
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  // Pseudo-header: addresses, upper-layer length, next header.
  std::uint32_t sum = sumWords(packet.data() + 8, 32, 0);
  sum += static_cast<std::uint32_t>(size - sizeof ip) + IPPROTO_UDP;
  sum = sumWords(packet.data() + sizeof ip, size - sizeof ip, sum);
  std::uint16_t check = checksumFold(sum);
  if (check == 0) check = 0xffff;
  check = htons(check);
  std::memcpy(packet.data() + sizeof ip + offsetof(udphdr, uh_sum), &check, sizeof check);
  return packet;
}

// Counts datagrams of the expected length until told to stop.
class Counter {
 public:
  Counter(int fd, std::size_t expected) : fd_(fd), expected_(expected) {
    thread_ = std::thread([this] { run(); });
  }
  ~Counter() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t count() const { return count_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> buffers(kBatch * 2048);
    mmsghdr messages[kBatch]{};
    iovec parts[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      parts[i] = {buffers.data() + i * 2048, 2048};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
      const int n = ::recvmmsg(fd_, messages, kBatch, 0, nullptr);
      for (int i = 0; i < n; ++i) {
        if (messages[i].msg_len == expected_) count_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  int fd_;
  std::size_t expected_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

// Sends `payload` on a connected socket at `rate` per second for `seconds`;
// returns how many went out.
std::uint64_t sendPaced(int fd, const std::vector<std::uint8_t>& payload, double rate,
                        double seconds) {
  iovec part{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  mmsghdr messages[kBatch]{};
  for (auto& m : messages) {
    m.msg_hdr.msg_iov = &part;
    m.msg_hdr.msg_iovlen = 1;
  }
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < total) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (elapsed > seconds * 1.5) break;  // the sender cannot keep up; say what went out
    const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * rate));
    if (due <= sent) {
      const auto next =
          start + std::chrono::nanoseconds(static_cast<std::int64_t>((sent + 1) * 1e9 / rate));
      std::this_thread::sleep_until(next);
      continue;
    }
    const int n = ::sendmmsg(fd, messages,
                             static_cast<unsigned>(std::min<std::uint64_t>(due - sent, kBatch)), 0);
    // A full queue on the way out counts as sent and lost: the relay did not keep up.
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
    } else if (errno == ENOBUFS || errno == EAGAIN) {
      ++sent;
    }
  }
  return sent;
}

struct Trial {
  double rate = 0;  // packets per second actually sent
  double loss = 1;
  double cpuPerPacket = 0;  // microseconds
  Drops drops;
};

// A direction: a socket to send on and a counter of what arrives.
struct Path {
  int sendFd;
  const Counter* counter;
  std::vector<std::uint8_t> payload;
};

Trial runTrial(const Options& o, const Path& path, double rate) {
  const std::uint64_t before = path.counter->count();
  const Drops dropsBefore = Drops::now(o.ifname);
  const double cpuBefore = relayCpuMicros(o.relayPid);
  const auto start = Clock::now();
  const std::uint64_t sent = sendPaced(path.sendFd, path.payload, rate, o.seconds);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the queues drain: a loaded receiver may still be counting a backlog,
  // which would otherwise land in the next trial.
  std::uint64_t counted = path.counter->count();
  for (int quiet = 0, waited = 0; quiet < 2 && waited < 30; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = path.counter->count();
    quiet = now == counted ? quiet + 1 : 0;
    counted = now;
  }
  const std::uint64_t received = counted - before;
  const double cpu = relayCpuMicros(o.relayPid) - cpuBefore;
  Trial t;
  t.drops = Drops::now(o.ifname).since(dropsBefore);
  t.rate = static_cast<double>(sent) / took;
  t.loss = sent == 0 ? 1 : 1 - static_cast<double>(received) / static_cast<double>(sent);
  t.cpuPerPacket = received == 0 ? 0 : cpu / static_cast<double>(received);
  std::fprintf(stderr, "  %s %zu B: asked %.0f/s sent %.0f/s loss %.2f%% cpu %.2f us/pkt\n",
               o.mode.c_str(), o.size, rate, t.rate, t.loss * 100, t.cpuPerPacket);
  return t;
}

// One trial at the offered rate, after a short one that wakes the relay up.
void fixedRate(const Options& o, const Path& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Options warm = o;
  warm.seconds = std::min(0.2, o.seconds);
  (void)runTrial(warm, path, o.rate);
  const Trial t = runTrial(o, path, o.rate);
  std::printf(
      "rate_pps=%.0f cpu_us_per_pkt=%.3f loss=%.4f udp4_rcvbuf_errors=%llu "
      "udp6_rcvbuf_errors=%llu if_tx_dropped=%llu if_rx_dropped=%llu\n",
      t.rate, t.cpuPerPacket, t.loss, static_cast<unsigned long long>(t.drops.udp4Rcvbuf),
      static_cast<unsigned long long>(t.drops.udp6Rcvbuf),
      static_cast<unsigned long long>(t.drops.interfaceTx),
      static_cast<unsigned long long>(t.drops.interfaceRx));
}

// The highest rate with under 1% loss: double until a trial fails, then bisect.
void findRate(const Options& o, const Path& path) {
  if (o.rate > 0) return fixedRate(o, path);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto passes = [](const Trial& t, double asked) {
    return t.loss < 0.01 && t.rate >= asked * 0.95;
  };
  Trial best;
  best.rate = 0;
  double low = 0;
  double high = 0;
  for (double rate = o.startRate; rate <= o.maxRate; rate *= 2) {
    const Trial t = runTrial(o, path, rate);
    if (!passes(t, rate)) {
      high = rate;
      break;
    }
    best = t;
    low = rate;
  }
  if (low == 0) {
    // Even the starting rate fails: halve until one passes.
    for (double rate = o.startRate / 2; rate >= 500; rate /= 2) {
      const Trial t = runTrial(o, path, rate);
      if (passes(t, rate)) {
        best = t;
        low = rate;
        break;
      }
      high = rate;
    }
  }
  for (int i = 0; i < o.bisections && low > 0 && high > low * 1.03; ++i) {
    const double rate = (low + high) / 2;
    const Trial t = runTrial(o, path, rate);
    if (passes(t, rate)) {
      best = t;
      low = rate;
    } else {
      high = rate;
    }
  }
  std::printf("rate_pps=%.0f cpu_us_per_pkt=%.3f loss=%.4f\n", best.rate, best.cpuPerPacket,
              best.loss);
}

// The relay's address as seen from the companion port: learnt from a datagram
// sent through the interface.
sockaddr_storage learnRelay(int companion, int tunnelSide) {
  const std::uint8_t probe[16] = {};
  for (int tries = 0; tries < 50; ++tries) {
    (void)::send(tunnelSide, probe, sizeof probe, 0);
    std::uint8_t buffer[2048];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    if (::recvfrom(companion, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                   &length) > 0) {
      return from;
    }
  }
  errno = ETIMEDOUT;
  fail("no datagram came through the relay");
}

void drain(int fd) {
  std::uint8_t buffer[2048];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

void runUp(const Options& o) {
  UniqueFd companion = udpSocket(AF_INET);
  bindTo(companion, loopback(static_cast<std::uint16_t>(o.port)));
  UniqueFd sender = udpSocket(AF_INET6);
  connectTo(sender, address6(kRemoteAddress, kSinkPort));
  (void)learnRelay(companion.get(), sender.get());
  drain(companion.get());
  Counter counter(companion.get(), o.size);
  findRate(o, Path{sender.get(), &counter, std::vector<std::uint8_t>(o.size - kHeaders, 0x5a)});
}

void runDown(const Options& o) {
  UniqueFd companion = udpSocket(AF_INET);
  bindTo(companion, loopback(static_cast<std::uint16_t>(o.port)));
  UniqueFd probe = udpSocket(AF_INET6);
  connectTo(probe, address6(kRemoteAddress, kSinkPort));
  const sockaddr_storage relay = learnRelay(companion.get(), probe.get());
  if (::connect(companion.get(), reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0) {
    fail("connect to the relay");
  }
  UniqueFd sink = udpSocket(AF_INET6);
  bindTo(sink, address6("::", kDownPort));
  Counter counter(sink.get(), o.size - kHeaders);
  findRate(o, Path{companion.get(), &counter, inboundPacket(o.size, kDownPort)});
}

// Round trips of 64-byte packets through the relay and back, one at a time.
void runEcho(const Options& o) {
  UniqueFd companion = udpSocket(AF_INET);
  bindTo(companion, loopback(static_cast<std::uint16_t>(o.port)));
  std::atomic<bool> stop{false};
  // The companion end: swap the addresses and ports and send the packet back;
  // the checksum is unchanged by the swap.
  std::thread echo([&] {
    std::uint8_t packet[2048];
    while (!stop) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(companion.get(), packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n < static_cast<ssize_t>(kHeaders) || (packet[0] >> 4) != 6 || packet[6] != IPPROTO_UDP)
        continue;
      std::uint8_t address[16];
      std::memcpy(address, packet + 8, 16);
      std::memcpy(packet + 8, packet + 24, 16);
      std::memcpy(packet + 24, address, 16);
      std::uint8_t port[2];
      std::memcpy(port, packet + 40, 2);
      std::memcpy(packet + 40, packet + 42, 2);
      std::memcpy(packet + 42, port, 2);
      (void)::sendto(companion.get(), packet, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  UniqueFd client = udpSocket(AF_INET6);
  connectTo(client, address6(kRemoteAddress, kEchoPort));
  std::vector<double> rtts;
  int lost = 0;
  std::uint8_t payload[64 - kHeaders] = {};
  const auto start = Clock::now();
  for (int i = 0; i < o.echoCount + 100; ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / o.echoRate)));
    std::memcpy(payload, &i, sizeof i);
    const auto sent = Clock::now();
    if (::send(client.get(), payload, sizeof payload, 0) < 0) fail("send");
    std::uint8_t reply[2048];
    bool got = false;
    while (!got) {
      const ssize_t n = ::recv(client.get(), reply, sizeof reply, 0);
      if (n < 0) break;  // timed out: lost
      int seq = -1;
      if (n == sizeof payload) std::memcpy(&seq, reply, sizeof seq);
      got = seq == i;
    }
    // The first hundred warm the caches and the relay's threads.
    if (i < 100) continue;
    if (got) {
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    } else {
      ++lost;
    }
  }
  stop = true;
  echo.join();
  if (rtts.empty()) {
    errno = ETIMEDOUT;
    fail("no echo came back");
  }
  std::sort(rtts.begin(), rtts.end());
  const auto at = [&](double q) {
    return rtts[std::min(rtts.size() - 1, static_cast<std::size_t>(q * rtts.size()))];
  };
  std::printf("median_us=%.1f p99_us=%.1f lost=%d\n", at(0.5), at(0.99), lost);
}

void usage() {
  std::fprintf(stderr,
               "usage: udp_pace up|down|echo --port P [--size BYTES] [--relay-pid PID]\n"
               "       [--seconds S] [--start-rate PPS] [--max-rate PPS] [--bisections N]\n"
               "       [--echo-count N] [--rate PPS] [--ifname NAME]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--port") {
      o.port = std::atoi(value);
    } else if (key == "--size") {
      o.size = static_cast<std::size_t>(std::atoi(value));
    } else if (key == "--relay-pid") {
      o.relayPid = std::atoi(value);
    } else if (key == "--seconds") {
      o.seconds = std::atof(value);
    } else if (key == "--start-rate") {
      o.startRate = std::atof(value);
    } else if (key == "--max-rate") {
      o.maxRate = std::atof(value);
    } else if (key == "--bisections") {
      o.bisections = std::atoi(value);
    } else if (key == "--echo-count") {
      o.echoCount = std::atoi(value);
    } else if (key == "--rate") {
      o.rate = std::atof(value);
    } else if (key == "--ifname") {
      o.ifname = value;
    } else {
      usage();
    }
  }
  if (o.size < 64 || o.size > 1500) usage();
  // Sleeps end on time, so the pacing holds at high rates.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (o.mode == "up" && o.relayPid > 0) {
    runUp(o);
  } else if (o.mode == "down" && o.relayPid > 0) {
    runDown(o);
  } else if (o.mode == "echo") {
    runEcho(o);
  } else {
    usage();
  }
  return 0;
}
