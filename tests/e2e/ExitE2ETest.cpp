// How tunnel-host ends: every terminating signal gives the interface back, a
// stop finishes in bounded time even while the companion is absent, and
// standard descriptors that are closed or broken at launch harm nothing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

// What docs/linux-host.md promises for an exit after a stop signal.
constexpr auto kExitBound = 5s;

class ExitE2E : public TunnelE2E {
 protected:
  // A persistent interface, down and without addresses, as `ip tuntap` makes it.
  std::string persistentInterface() {
    ip({"tuntap", "add", "mode", "tun", "name", "ptun0"});
    return "ptun0";
  }

  // Its link line and global addresses; the queueing discipline the kernel
  // attaches at the first link up is left out.
  std::string state(const std::string& name) {
    return std::regex_replace(ip({"-o", "link", "show", "dev", name}), std::regex(" qdisc \\S+"),
                              "") +
           ip({"-o", "-6", "addr", "show", "dev", name, "scope", "global"});
  }

  std::vector<std::string> tunnelArgs(const std::string& ifname, int port) {
    return {"--ifname", ifname,  "--address", "fd00::2", "--prefix-length",
            "64",       "--mtu", "1400",      "--port",  std::to_string(port)};
  }
};

TEST_F(ExitE2E, EveryTerminatingSignalStopsAndGivesTheInterfaceBack) {
  const std::string name = persistentInterface();
  const std::string before = state(name);
  int port = 0;
  auto companion = boundCompanionSocket(port);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    Process& host = startHost(tunnelArgs(name, port));
    ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
    EXPECT_NE(state(name), before);
    host.signal(signal);
    EXPECT_EQ(host.waitExit(kExitBound), 0) << host.log();
    EXPECT_NE(host.log().find("tunnel-host: stopped, relay socket closed"), std::string::npos)
        << host.log();
    EXPECT_EQ(state(name), before);
  }
}

// The kernel's refusals of datagrams to a port nobody listens on make the
// relay socket readable while the send path takes the errors.
TEST_F(ExitE2E, StopWhileRelayingToAnUnboundPortExitsInBoundedTime) {
  const std::string name = persistentInterface();
  const std::string before = state(name);
  int port = 0;
  { auto placeholder = boundCompanionSocket(port); }
  Process& host = startHost(tunnelArgs(name, port));
  ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_TRUE(sender);
  for (int burst = 0; burst < 300; ++burst) {
    for (int i = 0; i < 2; ++i) sendUdpIntoTunnel(sender.get(), 9999, "burst");
    if (burst % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  host.signal(SIGTERM);
  const auto signalled = Clock::now();
  const auto status = host.waitExit(kExitBound);
  EXPECT_EQ(status, 0) << "after "
                       << std::chrono::duration_cast<milliseconds>(Clock::now() - signalled).count()
                       << " ms\n"
                       << host.log();
  EXPECT_NE(host.log().find("tunnel-host: stopped, relay socket closed"), std::string::npos)
      << host.log();
  EXPECT_EQ(state(name), before);
}

TEST_F(ExitE2E, ClosedStandardDescriptorsAtLaunchAreNotReused) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  // The shell prints its pid, which the program keeps, then closes 0 and 2 for it.
  std::vector<std::string> args = {"sh", "-c", "echo $$; exec \"$0\" \"$@\" <&- 2>&-",
                                   TUNNEL_HOST_BIN};
  for (auto& arg : tunnelArgs("ctun0", port)) args.push_back(arg);
  Process& host = start("closed", args);
  ASSERT_TRUE(host.waitForLog("\n", kStartTimeout));
  const int pid = std::stoi(host.log());
  // Its log goes nowhere: the address on the interface says the start is done.
  const auto started = [&] {
    return inNamespace({"ip", "-6", "addr", "show", "dev", "ctun0"}).output.find("fd00::2") !=
           std::string::npos;
  };
  const auto deadline = Clock::now() + kStartTimeout;
  while (!started() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started());
  for (int fd : {0, 2}) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
  // Relays as usual: what the interface emits reaches the companion.
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  sendUdpIntoTunnel(sender.get(), 9999, "hello");
  EXPECT_TRUE(receiveUdpPacketTo(companion.get(), 9999));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitBound), 0);
}

// Runs tunnel-host with a usage error; standard error is `stderrFd`.
int usageErrorStatus(int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  }
  std::string program = TUNNEL_HOST_BIN;
  std::string flag = "--bogus";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HostUsage, UsageErrorToABrokenOrClosedStandardErrorStillExitsTwo) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd writeEnd(fds[1]);
  ::close(fds[0]);  // nobody will read: every write raises SIGPIPE
  EXPECT_EQ(usageErrorStatus(writeEnd.get()), 2) << "a broken pipe";
  EXPECT_EQ(usageErrorStatus(-1), 2) << "a closed descriptor";
}

}  // namespace
