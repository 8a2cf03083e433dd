// tunnel-host under a service manager: readiness and stopping told over its
// own NOTIFY_SOCKET, no time stamps of its own when standard error is the
// journal, and a clear word when CAP_NET_ADMIN is missing.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

const std::string kNeedsNetAdmin =
    "(needs CAP_NET_ADMIN: run as root, or setcap cap_net_admin+ep on the binary)";

class ServiceE2E : public TunnelE2E {
 protected:
  // The next notification but the traffic counts, which the kernel's own
  // packets on a fresh interface may bring at any time.
  static std::optional<std::string> notification(int socket, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto datagram = receive(socket, std::max(left, 0ms));
      if (!datagram) return std::nullopt;
      std::string text(datagram->begin(), datagram->end());
      if (!text.starts_with("STATUS=") || text.find(" pkt/s ") == std::string::npos) return text;
    }
  }

  std::vector<std::string> tunnelArgs(int port) {
    return {TUNNEL_HOST_BIN, "--address", "fd00::2", "--prefix-length",   "64",
            "--mtu",         "1400",      "--port",  std::to_string(port)};
  }

  // argv run with `variables` added to its environment.
  static std::vector<std::string> withEnvironment(std::vector<std::string> variables,
                                                  const std::vector<std::string>& argv) {
    variables.insert(variables.begin(), "env");
    variables.insert(variables.end(), argv.begin(), argv.end());
    return variables;
  }
};

// READY=1 comes once the tunnel has started, with the interface up and
// addressed; STOPPING=1 as soon as the stop begins.
TEST_F(ServiceE2E, ToldReadyOnceStartedAndStoppingOnTheStop) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  for (const std::string& address :
       {dir_.path() + "/notify", "@tunnel-e2e-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    auto manager = notifySocket(address);
    Process& host = start("host", withEnvironment({"NOTIFY_SOCKET=" + address}, tunnelArgs(port)));
    const auto ready = notification(manager.get(), kStartTimeout);
    ASSERT_TRUE(ready) << host.log();
    EXPECT_NE(ready->find("READY=1"), std::string::npos) << *ready;
    // The lines are written by the log's own thread, so they may come just after.
    ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
    const std::string name = interfaceName(host);
    const auto link = inNamespace({"ip", "-6", "addr", "show", "dev", name});
    EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
    EXPECT_NE(link.output.find("fd00::2/64"), std::string::npos) << link.output;

    // Nothing in between: the next notification is the stop's.
    host.signal(SIGTERM);
    EXPECT_EQ(notification(manager.get(), kExitTimeout), "STOPPING=1");
    EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
    // Exited: whatever it sent is queued already.
    EXPECT_EQ(notification(manager.get(), 0ms), std::nullopt);
    EXPECT_EQ(host.log().find("cannot notify"), std::string::npos) << host.log();
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

TEST_F(ServiceE2E, ALostInterfaceIsAStopToo) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  const std::string address = dir_.path() + "/notify";
  auto manager = notifySocket(address);
  Process& host = start("host", withEnvironment({"NOTIFY_SOCKET=" + address}, tunnelArgs(port)));
  ASSERT_TRUE(notification(manager.get(), kStartTimeout)) << host.log();
  ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
  ASSERT_EQ(inNamespace({"ip", "link", "del", interfaceName(host)}).status, 0);
  EXPECT_EQ(notification(manager.get(), kExitTimeout), "STOPPING=1");
  EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
}

// Options the host passes, with an address the kernel refuses: the start fails.
const std::vector<std::string> kRefusedByTheKernel = {
    TUNNEL_HOST_BIN, "--address", "ff02::1", "--prefix-length", "64", "--mtu",
    "1400",          "--port",    "5000"};

// A start that fails never claims readiness; a manager that is not there
// costs one line, not the tunnel.
TEST_F(ServiceE2E, NoReadinessWithoutAStartAndNoHarmWithoutAManager) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  const std::string address = dir_.path() + "/notify";
  auto manager = notifySocket(address);
  Process& failing =
      start("failing", withEnvironment({"NOTIFY_SOCKET=" + address}, kRefusedByTheKernel));
  EXPECT_EQ(failing.waitExit(kExitTimeout), 1) << failing.log();
  EXPECT_EQ(notification(manager.get(), 0ms), std::nullopt);

  Process& unheard =
      start("unheard", withEnvironment({"NOTIFY_SOCKET=" + address + "-absent"}, tunnelArgs(port)));
  ASSERT_TRUE(unheard.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << unheard.log();
  unheard.signal(SIGTERM);
  EXPECT_EQ(unheard.waitExit(kExitTimeout), 0) << unheard.log();
  const std::string log = unheard.log();
  const std::string complaint = "tunnel-host: cannot notify the service manager: ";
  const auto first = log.find(complaint + "No such file or directory\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(complaint, first + 1), std::string::npos) << log;
}

// The provider's lines carry a UTC time stamp of their own unless JOURNAL_STREAM
// names the very stream standard error is.
TEST_F(ServiceE2E, TheJournalStreamDropsTheTimeStamp) {
  const std::regex stamped(
      "\\n?\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "
      "org\\.example\\.packettunnel\\.provider\\[tunnel\\] ");
  const std::regex bare("(^|\\n)org\\.example\\.packettunnel\\.provider\\[tunnel\\] ");
  const struct {
    const char* name;
    bool matching;  // JOURNAL_STREAM names the log file itself
    bool set;
  } cases[] = {
      {"journal", true, true}, {"other-stream", false, true}, {"no-journal", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logPath = dir_.path() + "/" + c.name + ".log";
    std::ofstream(logPath).close();
    struct stat status {};
    ASSERT_EQ(::stat(logPath.c_str(), &status), 0);
    const unsigned long long inode = status.st_ino + (c.matching ? 0 : 1);
    std::vector<std::string> argv = kRefusedByTheKernel;
    if (c.set) {
      argv = withEnvironment(
          {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(inode)}, argv);
    }
    // The start fails after the provider has logged.
    Process& host = start(c.name, argv);
    EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
    const std::string log = host.log();
    EXPECT_EQ(std::regex_search(log, bare), c.matching) << log;
    EXPECT_EQ(std::regex_search(log, stamped), !c.matching) << log;
  }
}

// As root but without CAP_NET_ADMIN: the line names the capability and the
// program exits 1, whether creating the interface or configuring one it may attach to.
TEST_F(ServiceE2E, AMissingCapabilityIsNamed) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  // Owned by root, so TUNSETIFF lets a root process without the capability attach.
  ASSERT_EQ(
      inNamespace({"ip", "tuntap", "add", "mode", "tun", "user", "0", "name", "owned0"}).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {"create",
       {},
       "tunnel-host: cannot open the TUN interface: creating TUN interface: "
       "Operation not permitted " +
           kNeedsNetAdmin + "\n"},
      {"configure", {"--ifname", "owned0"}, "tunnel-host: start failed: TunnelHost error 1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"setpriv", "--inh-caps=-net_admin",
                                     "--bounding-set=-net_admin"};
    const auto tunnel = tunnelArgs(port);
    argv.insert(argv.end(), tunnel.begin(), tunnel.end());
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    Process& host = start(c.name, argv);
    EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
    const std::string log = host.log();
    const auto at = log.find(c.line);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("Operation not permitted " + kNeedsNetAdmin), std::string::npos) << line;
  }
  const auto links = inNamespace({"ip", "-o", "link", "show"});
  EXPECT_EQ(links.output.find("tun0"), std::string::npos) << links.output;
  EXPECT_EQ(inNamespace({"ip", "tuntap", "del", "mode", "tun", "name", "owned0"}).status, 0);
}

}  // namespace
