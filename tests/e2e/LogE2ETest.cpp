// tunnel-host's standard error: a reader that goes away or never reads must
// not stop the tunnel nor hold up its exit, a companion outage must not flood
// the log, and what the tunnel goes through is all there, in order.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "TunnelFixture.h"
#include "UnreadTerminal.h"

namespace {

using namespace e2e;

// Standard error of a process as a pipe this test holds.
struct OutputPipe {
  OutputPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  // Reads until `text` arrived or the timeout passed; true when it did.
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{read.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  platform::UniqueFd read;
  platform::UniqueFd write;
  std::string got;
};

bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
  for (const auto deadline = Clock::now() + timeout; !condition();) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LogE2E : public TunnelE2E {
 protected:
  // tunnel-host with its standard output and error on `output`, started.
  Process& startTunnelInto(OutputPipe& output, int port) {
    const std::vector<std::string> argv = {TUNNEL_HOST_BIN,      "--address", "fd00::2",
                                           "--prefix-length",    "64",        "--mtu",
                                           std::to_string(kMtu), "--port",    std::to_string(port)};
    processes_.push_back(std::make_unique<Process>(argv, ns_->fd(), output.write.get()));
    output.write.reset();
    EXPECT_TRUE(processes_.back()->started());
    EXPECT_TRUE(output.readUntil("tunnel-host: tunnel started", kStartTimeout)) << output.got;
    return *processes_.back();
  }

  // A port nothing listens on.
  int absentCompanionPort() {
    int port = 0;
    boundCompanionSocket(port);  // closed again at once
    return port;
  }

  // UDP datagrams into the tunnel as fast as the socket takes them, until stopped.
  std::thread flood(std::atomic<bool>& running) {
    auto sender = std::make_shared<platform::UniqueFd>(ns_->socket(AF_INET6, SOCK_DGRAM, 0));
    return std::thread([sender, &running] {
      sockaddr_in6 peer{};
      peer.sin6_family = AF_INET6;
      peer.sin6_port = htons(9999);
      ::inet_pton(AF_INET6, "fd00::1", &peer.sin6_addr);
      const char payload[64] = {};
      while (running) {
        (void)::sendto(sender->get(), payload, sizeof payload, 0,
                       reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
      }
    });
  }
};

TEST_F(LogE2E, AReaderThatIsGoneDoesNotEndTheTunnel) {
  OutputPipe output;
  ASSERT_TRUE(output.read);
  const int port = startEcho();
  ASSERT_GT(port, 0);
  Process& host = startTunnelInto(output, port);
  output.read.reset();

  // Each of these writes a line to the broken pipe, the stop too. A host
  // that stopped itself on the broken pipe would exit 0 all the same: it
  // must still be running, and relaying both ways, before it is told to stop.
  host.signal(SIGUSR1);
  host.signal(SIGUSR2);
  // A line written into a pipe nobody reads leaves no trace outside, so there
  // is nothing to wait for: a second is for the host to write them and, were
  // it to end on the broken pipe, to end.
  ASSERT_EQ(host.waitExit(1s), std::nullopt) << "the tunnel ended with its log's reader";
  const auto pinged = ping(1);
  EXPECT_EQ(pinged.status, 0) << pinged.output;
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0);
}

TEST_F(LogE2E, AReaderThatNeverReadsDoesNotStopTheRelay) {
  OutputPipe output;
  ASSERT_TRUE(output.read);
  const int port = absentCompanionPort();
  Process& host = startTunnelInto(output, port);
  // From here on the pipe has no room: every line waits for a reader.
  ASSERT_GE(::fcntl(output.read.get(), F_SETPIPE_SZ, 4096), 0);
  platform::UniqueFd filler(::open(("/proc/self/fd/" + std::to_string(output.read.get())).c_str(),
                                   O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler);
  while (::write(filler.get(), "x", 1) == 1) {
  }
  filler.reset();

  // Send errors, and nobody reads their lines.
  std::atomic<bool> running{true};
  std::thread sender = flood(running);
  std::this_thread::sleep_for(2s);
  running = false;
  sender.join();

  ASSERT_EQ(startEcho(port), port);
  const auto pinged = ping(3);
  EXPECT_EQ(pinged.status, 0) << pinged.output;
  // Still nobody reads: the exit writes what it can within its bound and goes.
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0);
}

TEST_F(LogE2E, ACompanionOutageLeavesAFewLinesNotThousands) {
  const int port = absentCompanionPort();
  Process& host = startTunnel(port);
  const std::size_t before = occurrences(host.log(), "\n");

  std::atomic<bool> running{true};
  std::thread sender = flood(running);
  std::this_thread::sleep_for(2s);
  running = false;
  sender.join();
  host.signal(SIGTERM);
  ASSERT_EQ(host.waitExit(kExitTimeout), 0) << host.log();

  const std::string log = host.log();
  EXPECT_GE(occurrences(log, "[TUN->UDP] send error: Connection refused"), 1u) << log;
  EXPECT_GE(occurrences(log, "last message repeated "), 1u) << log;
  // Each of the two directions' errors with a repeat report a second at most,
  // the stop's lines, and slack for a slow (sanitizer) build's longer run;
  // uncoalesced, the flood writes hundreds.
  EXPECT_LE(occurrences(log, "\n") - before, 40u) << log;
}

TEST_F(LogE2E, ATerminalThatIsNeverReadDoesNotHoldUpTheExit) {
  UnreadTerminal terminal;
  ASSERT_TRUE(terminal.full);
  int port = 0;
  auto companion = boundCompanionSocket(port);
  // The start logs its options: a line far longer than the room left, which a
  // terminal takes a little of at a time.
  const std::string options = R"({"address": "fd00::2", "prefixLength": 64, "mtu": )" +
                              std::to_string(kMtu) + R"(, "port": )" + std::to_string(port) +
                              R"(, "note": ")" + std::string(20000, 'n') + R"("})";
  processes_.push_back(std::make_unique<Process>(
      std::vector<std::string>{TUNNEL_HOST_BIN, "--ifname", "tunlog0", "--options", options},
      ns_->fd(), terminal.slave.get()));
  Process& host = *processes_.back();
  ASSERT_TRUE(host.started());
  // Its log cannot be read: the address on its interface says it started.
  ASSERT_TRUE(eventually(
      [&] {
        const auto shown =
            e2e::run({"ip", "-n", ns_->name(), "-6", "addr", "show", "dev", "tunlog0"}, 10s);
        return shown.output.find("fd00::2/64") != std::string::npos;
      },
      kStartTimeout));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0);
}

TEST_F(LogE2E, EverySleepAndWakeIsLoggedInOrder) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  std::string expected;
  for (int round = 0; round < 5; ++round) {
    for (const int signal : {SIGUSR1, SIGUSR1, SIGUSR2, SIGUSR2}) {
      const std::string line = signal == SIGUSR1 ? "tunnel-host: asleep\n" : "tunnel-host: woken\n";
      expected += line;
      const std::size_t wanted = occurrences(expected, line);
      host.signal(signal);
      // One at a time: signals sent together may merge into one.
      ASSERT_TRUE(
          eventually([&] { return occurrences(host.log(), line) >= wanted; }, kStartTimeout))
          << host.log();
    }
  }
  std::istringstream lines(host.log());
  std::string logged;
  for (std::string line; std::getline(lines, line);) {
    if (line == "tunnel-host: asleep" || line == "tunnel-host: woken") logged += line + "\n";
  }
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(occurrences(host.log(), "last message repeated"), 0u) << host.log();
}

}  // namespace
