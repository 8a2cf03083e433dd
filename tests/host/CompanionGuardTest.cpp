// The companion guard: reading the kernel's sock_diag answers, deciding from
// them, asking the kernel for real (no root needed: any user may ask who owns
// a socket), and the packet flow holding traffic while the gate is closed.
#include "hosts/linux/CompanionGuard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "hosts/linux/CommandLine.h"
#include "hosts/linux/TunPacketFlow.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSequence = 77;
constexpr std::uint16_t kPort = 4242;

Bytes message(std::uint16_t type, const Bytes& payload, std::uint32_t sequence = kSequence,
              std::uint16_t flags = NLM_F_MULTI) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  // Sized once: GCC 12's -Warray-bounds misreads an insert after the header at -O3.
  Bytes bytes(NLMSG_ALIGN(NLMSG_HDRLEN + payload.size()));
  std::memcpy(bytes.data(), &header, sizeof header);
  std::copy(payload.begin(), payload.end(), bytes.begin() + NLMSG_HDRLEN);
  return bytes;
}

template <typename T>
Bytes bytesOf(const T& value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

Bytes record(const char* address, std::uint16_t port, std::uint32_t uid, std::uint64_t cookie = 0,
             const char* peer = nullptr, std::uint16_t peerPort = 0) {
  inet_diag_msg socket{};
  const bool v6 = std::strchr(address, ':') != nullptr;
  socket.idiag_family = v6 ? AF_INET6 : AF_INET;
  socket.id.idiag_sport = htons(port);
  ::inet_pton(socket.idiag_family, address, &socket.id.idiag_src[0]);
  if (peer) ::inet_pton(socket.idiag_family, peer, &socket.id.idiag_dst[0]);
  socket.id.idiag_dport = htons(peerPort);
  socket.id.idiag_cookie[0] = static_cast<std::uint32_t>(cookie);
  socket.id.idiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);
  socket.idiag_uid = uid;
  return message(SOCK_DIAG_BY_FAMILY, bytesOf(socket));
}

Bytes ofFamily(std::uint8_t family) {
  inet_diag_msg socket{};
  socket.idiag_family = family;
  socket.id.idiag_sport = htons(kPort);
  return message(SOCK_DIAG_BY_FAMILY, bytesOf(socket));
}

Bytes done(int result = 0) {
  return message(NLMSG_DONE, bytesOf(result));
}

Bytes errorAnswer(int error) {
  nlmsgerr answer{};
  answer.error = error;
  return message(NLMSG_ERROR, bytesOf(answer), kSequence, 0);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The reader expects a buffer aligned as netlink's are.
std::variant<linuxhost::DumpProgress, std::string> read(
    const Bytes& datagram, std::vector<linuxhost::PortSocket>& owners) {
  std::vector<std::uint32_t> aligned((datagram.size() + 3) / 4);
  std::memcpy(aligned.data(), datagram.data(), datagram.size());
  return linuxhost::readPortOwners(aligned.data(), datagram.size(), kSequence, kPort, owners);
}

TEST(CompanionGuardTest, ReadsTheSocketsAtThePortFromWellFormedAnswers) {
  using linuxhost::DumpProgress;
  using Sockets = std::vector<linuxhost::PortSocket>;
  const std::uint64_t cookie = 0x1234'5678'9abc'def0;
  const struct Case {
    const char* what;
    Bytes datagram;
    DumpProgress progress;
    Sockets sockets;
  } cases[] = {
      {"loopback and wildcard, then the end",
       join({record("127.0.0.1", kPort, 1000, 1), record("0.0.0.0", kPort, 1001, 2), done()}),
       DumpProgress::Done,
       {{1000, 1}, {1001, 2}}},
      {"any address at the port counts, in both families",
       join({record("127.0.0.2", kPort, 1), record("10.0.0.1", kPort, 2),
             record("::ffff:127.0.0.2", kPort, 3), record("::", kPort, 4),
             record("::1", kPort, 5, cookie), done()}),
       DumpProgress::Done,
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, cookie}}},
      {"another port does not",
       join({record("127.0.0.1", kPort + 1, 3), record("::ffff:127.0.0.1", kPort - 1, 4), done()}),
       DumpProgress::Done,
       {}},
      {"connected to 127.0.0.1:PORT, as the relay is; not from IPv6 nor to another port",
       join({record("127.0.0.1", kPort, 6, 7, "127.0.0.1", kPort),
             record("::ffff:127.0.0.1", kPort, 6, 8, "::ffff:127.0.0.1", kPort),
             record("127.0.0.1", kPort, 6, 9, "127.0.0.1", kPort + 1), done()}),
       DumpProgress::Done,
       {{6, 7, true}, {6, 8}, {6, 9}}},
      {"the answer goes on in the next datagram",
       record("127.0.0.1", kPort, 1000),
       DumpProgress::More,
       {{1000}}},
      {"another request's messages are skipped, whatever they are",
       join({message(NLMSG_ERROR, {1, 2}, kSequence - 1), record("127.0.0.1", kPort, 5), done()}),
       DumpProgress::Done,
       {{5}}},
      {"nobody", done(), DumpProgress::Done, {}},
  };
  for (const auto& c : cases) {
    Sockets sockets;
    const auto result = read(c.datagram, sockets);
    ASSERT_TRUE(std::holds_alternative<DumpProgress>(result))
        << c.what << ": " << std::get<std::string>(result);
    EXPECT_EQ(std::get<DumpProgress>(result), c.progress) << c.what;
    EXPECT_EQ(sockets, c.sockets) << c.what;
  }
}

TEST(CompanionGuardTest, AnythingMalformedOrUnexpectedIsAnErrorNotAnAnswer) {
  const Bytes one = record("127.0.0.1", kPort, 1000);
  Bytes shortPayload = bytesOf(inet_diag_msg{});
  shortPayload.resize(shortPayload.size() - 8);
  const struct Case {
    const char* what;
    Bytes datagram;
    const char* says;
  } cases[] = {
      {"cut inside a record", Bytes(one.begin(), one.end() - 4), "truncated answer"},
      {"a few bytes after the last message", join({one, Bytes(3, 0)}), "truncated answer"},
      {"a record shorter than a socket's", message(SOCK_DIAG_BY_FAMILY, shortPayload),
       "truncated socket record"},
      {"an error answer", errorAnswer(-EPERM), "refused"},
      {"an error answer without its error", message(NLMSG_ERROR, {0, 0}), "truncated error"},
      {"an acknowledgement", errorAnswer(0), "acknowledgement"},
      {"a dump that ended in failure", done(-ENOMEM), "failed"},
      {"an interrupted dump",
       message(NLMSG_DONE, bytesOf(0), kSequence, NLM_F_MULTI | NLM_F_DUMP_INTR), "changed"},
      {"a message of another type", join({one, message(RTM_NEWLINK, Bytes(16, 0)), done()}),
       "unexpected type"},
      {"a socket of another family", ofFamily(AF_UNIX), "family"},
  };
  for (const auto& c : cases) {
    std::vector<linuxhost::PortSocket> sockets;
    const auto result = read(c.datagram, sockets);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.what;
    EXPECT_NE(std::get<std::string>(result).find(c.says), std::string::npos)
        << c.what << ": " << std::get<std::string>(result);
  }
}

std::string nameOf(uid_t uid) {
  switch (uid) {
    case 1000:
      return "alice";
    case 1001:
      return "mal\nlory";
    case 1002:
      return std::string(40, 'x');
    default:
      return "";
  }
}

// The clock is the test's: each step is a time and the line a check found then.
TEST(CompanionGuardTest, LinesArePacedToOneASecondWithTheCountOfChanges) {
  using linuxhost::LinePacer;
  const auto t0 = LinePacer::Clock::time_point{} + 100s;
  const struct Step {
    std::chrono::milliseconds at;
    const char* line;
    const char* said;  // nullptr: nothing said
  } steps[] = {
      {0ms, "flows", "flows"},    // the first, at once
      {100ms, "flows", nullptr},  // no change
      {200ms, "held", nullptr},   // within a second of the last line: waits
      {300ms, "flows", nullptr},  //
      {400ms, "held", nullptr},   //
      {1000ms, "held", "held (changed 3 times in the last 1.0 s)"},
      {1100ms, "flows", nullptr},  // back to what was said before, still a change
      {2000ms, "flows", "flows"},  // one change: no count
      {2100ms, "flows", nullptr},  //
      {3500ms, "held", "held"},    // after a quiet second: at once
      {3600ms, "flows", nullptr},  //
      {3700ms, "held", nullptr},   // back where it was: two changes, said when due
      {4600ms, "held", "held (changed 2 times in the last 1.1 s)"},
  };
  LinePacer pacer;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    pacer.found(step.line);
    const auto suffix = pacer.due(t0 + step.at);
    if (!step.said) {
      EXPECT_FALSE(suffix) << *suffix;
      continue;
    }
    ASSERT_TRUE(suffix);
    EXPECT_EQ(step.line + *suffix, step.said);
  }
}

TEST(CompanionGuardTest, TrafficFlowsOnlyWhileThePortIsTheUsersAlone) {
  using Owners = std::vector<uid_t>;
  const struct Case {
    linuxhost::PortOwners found;
    bool flows;
    const char* line;
  } cases[] = {
      {Owners{1000}, true, "companion port 4242: only uid 1000 (alice) seen at it; traffic flows"},
      {Owners{1000, 1000}, true,
       "companion port 4242: only uid 1000 (alice) seen at it; traffic flows"},
      {Owners{}, false,
       "companion port 4242: owned by nobody; traffic held until uid 1000 (alice) binds it"},
      {Owners{1001}, false, "companion port 4242: uid 1001 (mal?lory) seen at it; traffic held"},
      {Owners{1003, 1000, 1001, 1003}, false,
       "companion port 4242: uid 1001 (mal?lory) and uid 1003 seen at it; traffic held"},
      {Owners{1002}, false,
       "companion port 4242: uid 1002 (xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...) seen at it; traffic "
       "held"},
      {std::string("no answer within a second"), false,
       "companion port 4242: cannot ask the kernel who owns it (no answer within a second); "
       "traffic held"},
  };
  for (const auto& c : cases) {
    const auto verdict = linuxhost::judgePort(c.found, 1000, kPort, nameOf);
    EXPECT_EQ(verdict.flows, c.flows) << c.line;
    EXPECT_EQ(verdict.line, c.line);
  }
}

// A UDP socket bound at address:port (port 0: any free port); the port it got.
platform::UniqueFd boundUdp(std::uint16_t& port, bool shared = false,
                            const char* at = "127.0.0.1") {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (std::strchr(at, ':') != nullptr) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, at, &in6.sin6_addr);
    length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, at, &in.sin_addr);
    length = sizeof in;
  }
  platform::UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (shared) ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  return socket;
}

// Connected to its own address, as the relay's socket would be if the kernel
// gave it the companion's port.
bool connectToItself(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

// The arm64 build's tests run under qemu-user, which translates only some
// netlink families: the kernel cannot be asked there. Elsewhere it must be.
bool sockDiagUnavailableUnderEmulator() {
  if (std::getenv("AARCH64_RUN_PROGRAM") == nullptr) return false;
  const platform::UniqueFd probe(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return !probe;
}

#define SKIP_WITHOUT_SOCK_DIAG()                                                     \
  if (sockDiagUnavailableUnderEmulator())                                            \
  GTEST_SKIP() << "the emulator offers no NETLINK_SOCK_DIAG; the native build asks " \
                  "the kernel"

std::vector<uid_t> ask(std::uint16_t port, uid_t user = ::geteuid()) {
  linuxhost::PortOwnerQuery query(port, user);
  auto answer = query.ask();
  if (auto* error = std::get_if<std::string>(&answer)) {
    ADD_FAILURE() << *error;
    return {};
  }
  auto owners = std::get<std::vector<uid_t>>(answer);
  return owners;
}

TEST(CompanionGuardTest, TheKernelNamesTheOwnerOfEachSocketAtThePort) {
  SKIP_WITHOUT_SOCK_DIAG();
  const uid_t me = ::geteuid();
  std::uint16_t port = 0;
  auto first = boundUdp(port, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(ask(port), std::vector<uid_t>{me});
  auto second = boundUdp(port, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(ask(port), (std::vector<uid_t>{me, me}));
  // Asked for another user, the first socket of this one ends the answer.
  EXPECT_EQ(ask(port, me + 1), std::vector<uid_t>{me});
  first.reset();
  second.reset();
  EXPECT_EQ(ask(port), std::vector<uid_t>{});
  // Another local address, and an IPv6 socket that also takes IPv4.
  auto other = boundUdp(port, true, "127.0.0.2");
  ASSERT_TRUE(other);
  auto dual = boundUdp(port, true, "::");
  ASSERT_TRUE(dual);
  EXPECT_EQ(ask(port), (std::vector<uid_t>{me, me}));
}

// The relay's socket, had the kernel given it the companion's address, is left
// out; the same socket in another process of the same user counts.
TEST(CompanionGuardTest, OnlyThisProgramsOwnRelayShapedSocketIsLeftOut) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  auto relay = boundUdp(port, true);
  ASSERT_TRUE(relay);
  ASSERT_TRUE(connectToItself(relay.get()));
  EXPECT_EQ(ask(port), std::vector<uid_t>{});

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  platform::UniqueFd readEnd(ready[0]);
  platform::UniqueFd writeEnd(ready[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork().
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char ok = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  writeEnd.reset();
  char ok = 0;
  EXPECT_EQ(::read(readEnd.get(), &ok, 1), 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ask(port), std::vector<uid_t>{::geteuid()});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// What the guard says, across threads.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> said;
  std::chrono::steady_clock::time_point latest;  // when the last line was said
  linuxhost::CompanionGuard::Say say() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      said.push_back(line);
      latest = std::chrono::steady_clock::now();
    };
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mutex);
    return said;
  }
  std::chrono::steady_clock::time_point lastSaid() {
    std::lock_guard lock(mutex);
    return latest;
  }
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A line without the pacer's count of the changes it stands for.
std::string unpaced(const std::string& line) {
  static const std::regex count(R"( \(changed \d+ times in the last \d+\.\d s\)$)");
  return std::regex_replace(line, count, "");
}

bool saidLine(Lines& lines, const std::string& line) {
  const auto said = lines.now();
  return std::any_of(said.begin(), said.end(),
                     [&](const std::string& one) { return unpaced(one) == line; });
}

// The verdicts said. A guard thread that comes late on a loaded machine
// rightly says its lapse (that has a test of its own), then the verdict again
// once checks pass; the pacer may fold both into its next line, with a count.
// So lapses and counts go, and so does a line that only says the last verdict
// again, after a lapse or folded.
std::vector<std::string> verdicts(const std::vector<std::string>& lines, std::uint16_t port) {
  const std::string lapse = linuxhost::lapsedLine(port, linuxhost::CompanionGuard::kCheckInterval);
  const auto verdict = [](const std::string& line) {
    return line.substr(0, line.find(" again ("));
  };
  std::vector<std::string> kept;
  bool afterLapse = false;
  for (const auto& said : lines) {
    const std::string line = unpaced(said);
    if (line == lapse) {
      afterLapse = true;
      continue;
    }
    const bool folded = line != said;
    const bool restated =
        (afterLapse || folded) && !kept.empty() && verdict(line) == verdict(kept.back());
    afterLapse = false;
    if (!restated) kept.push_back(line);
  }
  return kept;
}

// Stands between the kernel's answers and the guard (its answer hook): counts
// them, and makes the next ones late as told, by a delay or held until released.
struct Answers {
  struct Step {
    std::chrono::milliseconds delay{0};
    bool hold = false;
  };

  static std::function<void()> hook(const std::shared_ptr<Answers>& self) {
    return [self] { self->answer(); };
  }
  void follow(std::initializer_list<Step> steps) {
    std::lock_guard lock(mutex_);
    script_.insert(script_.end(), steps.begin(), steps.end());
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // When each answer came.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // When the answer of the scripted step `i` came, before it was made late.
  std::chrono::steady_clock::time_point came(std::size_t i) {
    std::lock_guard lock(mutex_);
    return came_.at(i);
  }
  bool waitUntilHolding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void answer() {
    std::unique_lock lock(mutex_);
    ++count_;
    all_.push_back(std::chrono::steady_clock::now());
    if (script_.empty()) return;
    const Step step = script_.front();
    script_.pop_front();
    came_.push_back(std::chrono::steady_clock::now());
    if (step.hold) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return released_; });
      return;
    }
    lock.unlock();
    std::this_thread::sleep_for(step.delay);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::deque<Step> script_;
  std::vector<std::chrono::steady_clock::time_point> came_;
  std::vector<std::chrono::steady_clock::time_point> all_;
  bool holding_ = false;
  bool released_ = false;
};

// Until no line has been said for a pacing interval and checks came after it:
// a change the pacer held back (a lapse on a loaded machine, say) would have
// been said at the first of them. The next change is then said at once.
bool waitUntilQuiet(Lines& lines, Answers& answers) {
  return waitUntil(
      [&] {
        // The answers first: a line said by a check before the last of them is then seen.
        const auto times = answers.times();
        const auto quietFrom = lines.lastSaid() + linuxhost::LinePacer::kInterval;
        return std::count_if(times.begin(), times.end(),
                             [&](auto at) { return at >= quietFrom; }) >= 2;
      },
      10s);
}

TEST(CompanionGuardTest, TheGateFollowsThePortAndEachChangeIsSaidOnce) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  auto companion = boundUdp(port);
  ASSERT_TRUE(companion);
  auto gate = std::make_shared<linuxhost::TrafficGate>(true);
  Lines lines;
  auto answers = std::make_shared<Answers>();
  linuxhost::CompanionGuard guard(::geteuid(), port, gate, lines.say(), [](uid_t) { return ""; });
  guard.setAnswerHook(Answers::hook(answers));
  EXPECT_FALSE(gate->open()) << "closed until the first check";
  ASSERT_EQ(guard.start(), 0);
  // The first check is made before start() returns.
  EXPECT_TRUE(gate->open());
  const std::string user = "uid " + std::to_string(::geteuid());
  const std::string subject = "companion port " + std::to_string(port) + ": ";
  const std::string flows = subject + "only " + user + " seen at it; traffic flows";
  EXPECT_EQ(verdicts(lines.now(), port), std::vector<std::string>{flows});

  // Changes a quiet second apart are each said at once (the pacer's test has the rest).
  ASSERT_TRUE(waitUntilQuiet(lines, *answers)) << testing::PrintToString(lines.now());
  companion.reset();
  const std::string nobody = subject + "owned by nobody; traffic held until " + user + " binds it";
  ASSERT_TRUE(waitUntil([&] { return saidLine(lines, nobody); }))
      << testing::PrintToString(lines.now());
  EXPECT_FALSE(gate->open());
  gate->countDropped(3);
  // Held, with no lease to lapse, what is said is exact: after more checks than
  // fit in a pacing interval, still the one line for the change.
  const std::size_t said = lines.now().size();
  const std::size_t answered = answers->count();
  const std::size_t checksPerInterval =
      linuxhost::LinePacer::kInterval / (linuxhost::CompanionGuard::kCheckInterval / 2);
  ASSERT_TRUE(waitUntil([&] { return answers->count() >= answered + checksPerInterval + 2; }, 5s));
  EXPECT_EQ(lines.now().size(), said) << testing::PrintToString(lines.now());
  companion = boundUdp(port);
  ASSERT_TRUE(companion);
  const std::string again = flows + " again (3 packets dropped while held)";
  ASSERT_TRUE(waitUntil([&] { return saidLine(lines, again); }))
      << testing::PrintToString(lines.now());
  guard.stop();
  EXPECT_EQ(verdicts(lines.now(), port), (std::vector<std::string>{flows, nobody, again}));
}

// A port that changes hands ten times a second: about one line a second, each
// with the count of changes it stands for, and every packet dropped while held
// is still told, in the flows line that comes once the port settles.
TEST(CompanionGuardTest, AChurningPortGivesAboutALineASecondAndEveryHeldPacketIsTold) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  auto companion = boundUdp(port);
  ASSERT_TRUE(companion);
  auto gate = std::make_shared<linuxhost::TrafficGate>(true);
  Lines lines;
  auto answers = std::make_shared<Answers>();
  linuxhost::CompanionGuard guard(::geteuid(), port, gate, lines.say(), [](uid_t) { return ""; });
  guard.setAnswerHook(Answers::hook(answers));
  ASSERT_EQ(guard.start(), 0);
  const auto begin = std::chrono::steady_clock::now();
  std::uint64_t held = 0;
  while (std::chrono::steady_clock::now() < begin + 3s) {
    if (companion) {
      companion.reset();
    } else {
      companion = boundUdp(port);
      ASSERT_TRUE(companion);
    }
    std::this_thread::sleep_for(linuxhost::CompanionGuard::kCheckInterval / 2);
    if (!gate->open()) {
      gate->countDropped(1);
      ++held;
    }
  }
  if (!companion) companion = boundUdp(port);
  ASSERT_TRUE(companion);
  // Every change the pacer held back is said by then.
  ASSERT_TRUE(waitUntilQuiet(lines, *answers)) << testing::PrintToString(lines.now());
  guard.stop();

  const auto said = lines.now();
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.back().find("traffic flows again"), std::string::npos)
      << testing::PrintToString(said);
  // The first at once, then at most one a second: three seconds of churn and the settling.
  EXPECT_LE(said.size(), 6u) << testing::PrintToString(said);
  int counted = 0;
  std::uint64_t told = 0;
  const std::regex changes(R"( \(changed \d+ times in the last \d+\.\d s\)$)");
  const std::regex dropped(R"(\((\d+) packets? dropped while held\))");
  for (const auto& line : said) {
    if (std::regex_search(line, changes)) ++counted;
    std::smatch match;
    if (std::regex_search(line, match, dropped)) told += std::stoull(match[1]);
  }
  EXPECT_GE(counted, 2) << testing::PrintToString(said);
  EXPECT_GT(held, 0u);
  EXPECT_EQ(told, held) << testing::PrintToString(said);
}

TEST(CompanionGuardTest, AnotherUsersPortKeepsTheGateClosed) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  auto companion = boundUdp(port);
  ASSERT_TRUE(companion);
  auto gate = std::make_shared<linuxhost::TrafficGate>(true);
  Lines lines;
  auto answers = std::make_shared<Answers>();
  linuxhost::CompanionGuard guard(::geteuid() + 1, port, gate, lines.say(),
                                  [](uid_t) { return ""; });
  guard.setAnswerHook(Answers::hook(answers));
  ASSERT_EQ(guard.start(), 0);
  EXPECT_FALSE(gate->open());
  ASSERT_TRUE(waitUntil([&] { return answers->count() >= 3; }));
  EXPECT_FALSE(gate->open());
  EXPECT_EQ(lines.now().size(), 1u);
}

// A passing check opens the gate until one interval after it asked, however
// late the answer came; an answer older than that opens nothing, and says so.
TEST(CompanionGuardTest, TheLeaseRunsFromTheQuestionAndAnAnswerTooLateIsSaid) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  auto companion = boundUdp(port);
  ASSERT_TRUE(companion);
  auto gate = std::make_shared<linuxhost::TrafficGate>(false);
  Lines lines;
  auto answers = std::make_shared<Answers>();
  linuxhost::CompanionGuard guard(::geteuid(), port, gate, lines.say(), [](uid_t) { return ""; });
  guard.setAnswerHook(Answers::hook(answers));
  ASSERT_EQ(guard.start(), 0);
  ASSERT_TRUE(gate->open());
  const auto lease = linuxhost::CompanionGuard::kCheckInterval;
  // The gate's clock ticks in a few milliseconds.
  const auto margin = 20ms;

  // Quiet first, so that the pacer says the lapse at once.
  ASSERT_TRUE(waitUntilQuiet(lines, *answers)) << testing::PrintToString(lines.now());
  // One answer 150 ms late, then one held: the thread is past the first.
  answers->follow({{150ms, false}, {0ms, true}});
  ASSERT_TRUE(answers->waitUntilHolding());
  std::this_thread::sleep_until(answers->came(0) + lease + margin);
  EXPECT_FALSE(gate->open()) << "open longer than the lease from its question";

  std::this_thread::sleep_until(answers->came(1) + lease + margin);
  answers->release();
  const std::string lapsed = linuxhost::lapsedLine(port, lease);
  EXPECT_TRUE(waitUntil([&] { return saidLine(lines, lapsed); }))
      << "the lapse went unsaid: " << testing::PrintToString(lines.now());
  const std::string flows = "companion port " + std::to_string(port) + ": only uid " +
                            std::to_string(::geteuid()) + " seen at it; traffic flows";
  EXPECT_TRUE(waitUntil([&] {
    return saidLine(lines, flows + " again (0 packets dropped while held)");
  })) << "checks go on";
  guard.stop();
  EXPECT_EQ(lines.now().front(), flows);
}

// A user database that stops answering when told to, and tells when it was
// asked since; it lives as long as a guard's thread left behind may use it.
struct StallingDatabase : std::enable_shared_from_this<StallingDatabase> {
  std::mutex mutex;
  std::condition_variable changed;
  bool answering = true;
  bool asked = false;

  linuxhost::NameOf nameOf() {
    return [self = shared_from_this()](uid_t) {
      std::unique_lock lock(self->mutex);
      if (!self->answering) {
        self->asked = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->answering; });
      }
      return std::string("companion");
    };
  }
  void stall() {
    std::lock_guard lock(mutex);
    answering = false;
  }
  void resume() {
    {
      std::lock_guard lock(mutex);
      answering = true;
    }
    changed.notify_all();
  }
  bool waitUntilAsked() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 3s, [&] { return asked; });
  }
};

// A user database that does not answer holds up the guard's thread; the stop
// still returns, and the thread, left behind, ends on its own later.
TEST(CompanionGuardTest, AStopDoesNotWaitForAUserDatabaseThatDoesNotAnswer) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  auto companion = boundUdp(port);
  ASSERT_TRUE(companion);
  auto gate = std::make_shared<linuxhost::TrafficGate>(false);
  Lines lines;
  auto database = std::make_shared<StallingDatabase>();
  auto guard = std::make_unique<linuxhost::CompanionGuard>(::geteuid(), port, gate, lines.say(),
                                                           database->nameOf());
  ASSERT_EQ(guard->start(), 0);
  ASSERT_TRUE(gate->open());
  database->stall();
  companion.reset();  // a change, so the guard's thread looks up names
  ASSERT_TRUE(database->waitUntilAsked());
  guard->stop();  // would wait for ever for a thread held in the lookup
  EXPECT_FALSE(gate->open());
  database->resume();
  // Nothing said after the stop, even by the thread left behind: it has
  // returned once nothing but this test holds the database.
  guard.reset();
  ASSERT_TRUE(waitUntil([&] { return database.use_count() == 1; }));
  EXPECT_EQ(verdicts(lines.now(), port).size(), 1u) << testing::PrintToString(lines.now());
}

// A passing check opens the gate for one interval only: a guard held up
// after it (here in the user database) holds the traffic, not lets it flow.
TEST(CompanionGuardTest, AGuardThatFallsSilentHoldsTheTrafficAfterOneInterval) {
  SKIP_WITHOUT_SOCK_DIAG();
  std::uint16_t port = 0;
  { auto probe = boundUdp(port); }
  auto gate = std::make_shared<linuxhost::TrafficGate>(false);
  Lines lines;
  auto database = std::make_shared<StallingDatabase>();
  linuxhost::CompanionGuard guard(::geteuid(), port, gate, lines.say(), database->nameOf());
  ASSERT_EQ(guard.start(), 0);
  ASSERT_FALSE(gate->open());
  database->stall();
  auto companion = boundUdp(port);  // a change to "flows": the lookup holds the guard there
  ASSERT_TRUE(companion);
  ASSERT_TRUE(database->waitUntilAsked());
  ASSERT_TRUE(waitUntil([&] { return !gate->open(); })) << "still open with no check";
  database->resume();
  EXPECT_TRUE(waitUntil([&] { return gate->open(); })) << "checks go on once it answers";
  guard.stop();
}

// The packet flow over a SOCK_SEQPACKET pair, as in the flow's own tests.
TEST(CompanionGuardTest, AClosedGateHoldsBothDirectionsAndReadingGoesOn) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  platform::UniqueFd peer(fds[1]);
  auto gate = std::make_shared<linuxhost::TrafficGate>(false);
  linuxhost::TunPacketFlow::Reports reports;
  reports.gate = gate;
  reports.traffic = std::make_shared<linuxhost::RelayedTraffic>();
  const auto& traffic = *reports.traffic;
  linuxhost::TunPacketFlow flow{platform::UniqueFd(fds[0]), reports};

  std::atomic<int> handed{0};
  std::atomic<std::uint8_t> firstByte{0};
  flow.readPacketsWithCompletionHandler(
      [&](std::vector<platform::NSData> packets, std::vector<platform::NSNumber>) {
        firstByte = packets.at(0).at(0);
        ++handed;
      });
  // A packet as the kernel hands it over, header first; its first byte tells it apart.
  const auto emit = [&](std::uint8_t marker) {
    const tun_pi header{0, htons(ETH_P_IPV6)};
    std::uint8_t framed[sizeof header + 2] = {};
    std::memcpy(framed, &header, sizeof header);
    framed[sizeof header] = marker;
    ASSERT_EQ(::send(peer.get(), framed, sizeof framed, 0), static_cast<ssize_t>(sizeof framed));
  };
  emit(0x61);
  emit(0x62);
  std::uint64_t dropped = 0;
  ASSERT_TRUE(waitUntil([&] {
    dropped += gate->takeDropped();
    return dropped == 2 && traffic.held.load() == 2;
  })) << dropped
      << " dropped, " << traffic.held.load() << " held";
  // Written packets go nowhere while held.
  EXPECT_FALSE(flow.writePackets({platform::NSData{0x60, 0}},
                                 {platform::NSNumber::fromInt64(platform::kPacketProtocolIPv6)}));
  std::uint8_t buffer[64];
  EXPECT_LT(::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0);
  EXPECT_EQ(handed.load(), 0);
  // Held, each way, and not relayed.
  EXPECT_EQ(traffic.held.load(), 3u);
  EXPECT_EQ(traffic.upPackets.load() + traffic.downPackets.load(), 0u);

  gate->set(true);
  emit(0x63);
  ASSERT_TRUE(waitUntil([&] { return handed.load() == 1; }));
  EXPECT_EQ(firstByte.load(), 0x63) << "a held packet was handed over";
  EXPECT_TRUE(flow.writePackets({platform::NSData{0x60, 0}},
                                {platform::NSNumber::fromInt64(platform::kPacketProtocolIPv6)}));
  EXPECT_GT(::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), 0);
  EXPECT_EQ(traffic.upPackets.load(), 1u);
  EXPECT_EQ(traffic.downPackets.load(), 1u);
  EXPECT_EQ(traffic.held.load(), 3u) << "a relayed packet counted as held";
  flow.shutdown();
}

TEST(CompanionGuardTest, TheCompanionUserIsANameOrAUid) {
  const struct Case {
    std::string text;
    std::optional<uid_t> uid;  // nullopt: a usage error
  } cases[] = {
      {"root", 0},
      {"0", 0},
      {"4294967294", 4294967294u},
      {"4294967295", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"no-such-user-here", std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"tunnel-host", "--companion-user", c.text.c_str()};
    const auto parsed = linuxhost::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (c.uid) {
      ASSERT_TRUE(std::holds_alternative<linuxhost::HostConfig>(parsed)) << c.text;
      EXPECT_EQ(std::get<linuxhost::HostConfig>(parsed).companionUser, c.uid) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<linuxhost::UsageError>(parsed)) << c.text;
      EXPECT_NE(std::get<linuxhost::UsageError>(parsed).message.find("--companion-user"),
                std::string::npos);
    }
  }
  const auto none = linuxhost::parseCommandLine(1, std::vector<const char*>{"tunnel-host"}.data());
  EXPECT_FALSE(std::get<linuxhost::HostConfig>(none).companionUser);
}

}  // namespace
