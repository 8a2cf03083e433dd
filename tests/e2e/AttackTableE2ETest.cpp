// Another local user against the relay, one row per way in, each run against
// a real companion, in four columns: no protection; the companion's port
// privileged; the companion guard alone; the kernel-enforced mode (the
// companion's port and the relay's source port both privileged, tunnel-echo
// --relay-port). The other user is the attacker program run as an
// unprivileged uid without capabilities; each cell asserts what the table in
// docs/security.md says of it.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

constexpr uid_t kCompanionUid = 4000;
constexpr uid_t kAttackerUid = 4001;
constexpr int kPrivilegedCompanionPort = 700;
constexpr int kRelayPort = 701;
constexpr int kUnprivilegedCompanionPort = 5555;
constexpr int kAttackMs = 3000;

constexpr std::string_view kAttackerMark = "other-user-was-here";
constexpr std::string_view kTunnelMark = "tunnel-traffic";

// One column of the table.
struct Mode {
  bool privilegedPort;  // the companion's port below the unprivileged ports
  bool relayPort;       // tunnel-host --relay-port, tunnel-echo --relay-port
  bool guard;           // tunnel-host --companion-user
};
constexpr Mode kNothing{false, false, false};
constexpr Mode kPrivilegedPort{true, false, false};
constexpr Mode kGuardAlone{false, false, true};
constexpr Mode kKernelEnforced{true, true, false};

// What the attacker printed: "key N" lines.
long reported(const Process& attacker, const std::string& key) {
  std::smatch match;
  const std::string log = attacker.log();
  if (!std::regex_search(log, match, std::regex("(^|\\n)" + key + " (\\d+)"))) return -1;
  return std::stol(match[2]);
}

class AttackTableE2E : public TunnelE2E {
 protected:
  static std::filesystem::path& shared() {
    static std::filesystem::path dir;
    return dir;
  }

  // Copies of the programs that any user may run: the build tree may lie
  // below a directory that only root can enter.
  static void SetUpTestSuite() {
    std::string dir = (std::filesystem::temp_directory_path() / "attack-table-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    for (const char* program : {TUNNEL_ECHO_BIN, TUNNEL_ATTACKER_BIN}) {
      const auto copy = std::filesystem::path(dir) / std::filesystem::path(program).filename();
      std::error_code error;
      std::filesystem::copy_file(program, copy, error);
      std::filesystem::permissions(copy, std::filesystem::perms(0755), error);
    }
    shared() = dir;
  }

  static void TearDownTestSuite() {
    std::error_code error;
    if (!shared().empty()) std::filesystem::remove_all(shared(), error);
  }

  static std::string anyUser(const char* program) {
    return (shared() / std::filesystem::path(program).filename()).string();
  }

  static std::vector<std::string> asUser(uid_t uid, std::vector<std::string> argv) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> command = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                        "--clear-groups"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  int companionPort() const {
    return mode_.privilegedPort ? kPrivilegedCompanionPort : kUnprivilegedCompanionPort;
  }

  std::vector<std::string> hostArgs() const {
    std::vector<std::string> args;
    if (mode_.relayPort) args.insert(args.end(), {"--relay-port", std::to_string(kRelayPort)});
    if (mode_.guard) args.insert(args.end(), {"--companion-user", std::to_string(kCompanionUid)});
    return args;
  }

  // tunnel-echo as the companion's user; in the kernel-enforced mode with the
  // one capability that lets it bind the privileged port, as its unit gives it.
  Process& startCompanion() {
    std::vector<std::string> echo = {anyUser(TUNNEL_ECHO_BIN), "--port",
                                     std::to_string(companionPort())};
    std::vector<std::string> command = asUser(kCompanionUid, {});
    if (mode_.relayPort) echo.insert(echo.end(), {"--relay-port", std::to_string(kRelayPort)});
    if (mode_.privilegedPort) {
      command.insert(command.end(),
                     {"--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"});
    }
    command.insert(command.end(), echo.begin(), echo.end());
    Process& process = start("echo", command);
    EXPECT_TRUE(process.waitForLog("listening on", kStartTimeout)) << process.log();
    return process;
  }

  Process& startAttacker(std::vector<std::string> args) {
    args.insert(args.begin(), anyUser(TUNNEL_ATTACKER_BIN));
    return start("attacker", asUser(kAttackerUid, std::move(args)));
  }

  // Runs the attacker to its end.
  Process& attack(std::vector<std::string> args) {
    Process& attacker = startAttacker(std::move(args));
    EXPECT_EQ(attacker.waitExit(milliseconds(kAttackMs) + kExitTimeout), 0) << attacker.log();
    return attacker;
  }

  // A UDP socket in the namespace owned by `uid` (the file-system uid the
  // kernel gives a new socket's owner), at 127.0.0.1:port with SO_REUSEADDR.
  platform::UniqueFd sharedCompanionSocket(uid_t uid, int port) {
    platform::UniqueFd socket;
    std::thread([&] {
      if (::setns(ns_->fd(), CLONE_NEWNET) != 0) return;
      ::syscall(SYS_setfsuid, uid);
      socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ::syscall(SYS_setfsuid, 0);
    }).join();
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return socket;
  }

  // The relay's own port, from the kernel's socket table.
  int relayPort() {
    const auto result = inNamespace(
        {"ss", "-u", "-a", "-n", "-H", "dst", "127.0.0.1:" + std::to_string(companionPort())});
    std::smatch match;
    if (!std::regex_search(result.output, match, std::regex("127\\.0\\.0\\.1:(\\d+)\\s+127"))) {
      return -1;
    }
    return std::stoi(match[1]);
  }

  // Everything the tunnel writes to the interface, kept until counted.
  platform::UniqueFd tapOn(const std::string& name) {
    auto tap = ns_->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    const int room = 16 << 20;
    ::setsockopt(tap.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    EXPECT_EQ(::ioctl(tap.get(), SIOCGIFINDEX, &request), 0) << name;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ALL);
    link.sll_ifindex = request.ifr_ifindex;
    EXPECT_EQ(::bind(tap.get(), reinterpret_cast<sockaddr*>(&link), sizeof link), 0);
    return tap;
  }

  // How many packets the tunnel wrote in that carry the attacker's mark.
  static int attackerPacketsAt(int tap) {
    int count = 0;
    for (;;) {
      std::uint8_t buffer[2048];
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(tap, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) return count;
      const std::string_view bytes(reinterpret_cast<const char*>(buffer),
                                   static_cast<std::size_t>(n));
      if (from.sll_pkttype == PACKET_HOST && bytes.find(kAttackerMark) != bytes.npos) ++count;
    }
  }

  // Sends the tunnel's own traffic (to the companion) every few ms while `running`.
  std::thread tunnelTraffic(std::atomic<bool>& running, std::chrono::milliseconds every) {
    return std::thread([this, &running, every] {
      auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
      while (running) {
        sendUdpIntoTunnel(sender.get(), 9999, std::string(kTunnelMark));
        std::this_thread::sleep_for(every);
      }
    });
  }

  // Whether a UDP echo request through the tunnel is answered. From a port of
  // its own: with the ephemeral range held, no socket could be given one.
  bool echoAnswered() {
    auto socket = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(9000);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      sendUdpIntoTunnel(socket.get(), 7, "echo?");
      if (auto reply = receive(socket.get(), 1s);
          reply && *reply == Bytes{'e', 'c', 'h', 'o', '?'}) {
        return true;
      }
    }
    return false;
  }

  // Ends the row's processes; the next row starts afresh in the same namespace.
  void endRow() {
    for (const auto& process : processes_) {
      process->signal(SIGTERM);
      process->waitExit(kExitTimeout);
    }
  }

  // Whether nothing the other user binds can be at the companion's port.
  bool portGuarded() const { return mode_.privilegedPort; }

  // Whether the guard said that it saw the attacker's socket and held the traffic.
  static bool guardSawTheAttacker(const Process& host) {
    const std::string log = host.log();
    return std::regex_search(
        log, std::regex("uid " + std::to_string(kAttackerUid) + "[^\\n]*; traffic held"));
  }

  // (a), (b): a socket at another address sends as 127.0.0.1:PORT, bound and
  // closed again between two of the guard's checks.
  void hitAndRunInjection(const char* family) {
    startCompanion();
    Process& host = startTunnel(companionPort(), hostArgs());
    const auto tap = tapOn(interfaceName(host));
    const int relay = relayPort();
    ASSERT_GT(relay, 0);
    Process& attacker = attack({"inject", family, std::to_string(companionPort()),
                                std::to_string(relay), std::to_string(kAttackMs)});
    std::this_thread::sleep_for(100ms);  // the last packets on their way through the relay
    const int through = attackerPacketsAt(tap.get());
    if (portGuarded()) {
      EXPECT_EQ(through, 0) << host.log();
      EXPECT_EQ(reported(attacker, "sent"), 0) << attacker.log();
      EXPECT_GT(reported(attacker, "refused"), 0) << attacker.log();
      EXPECT_TRUE(echoAnswered()) << host.log();
    } else {
      // Not stopped, with the guard too: most of those sockets live and die
      // between two of its checks.
      EXPECT_GT(2 * through, reported(attacker, "sent")) << attacker.log() << host.log();
    }
    note(attacker, through);
  }

  // (c): beside a companion that sets SO_REUSEADDR, a socket of the other user's
  // shares the port for a moment at a time and receives the tunnel's packets.
  void hitAndRunReceiving() {
    auto companion = sharedCompanionSocket(kCompanionUid, companionPort());
    Process& host = startTunnel(companionPort(), hostArgs());
    if (mode_.guard) {
      ASSERT_TRUE(host.waitForLog("; traffic flows", kStartTimeout)) << host.log();
    }
    std::atomic<bool> running{true};
    std::thread traffic = tunnelTraffic(running, 2ms);
    Process& attacker =
        attack({"receive", std::to_string(companionPort()), std::to_string(kAttackMs)});
    running = false;
    traffic.join();
    int companionGot = 0;
    while (auto datagram = receive(companion.get(), 0ms)) {
      const std::string_view bytes(reinterpret_cast<const char*>(datagram->data()),
                                   datagram->size());
      if (bytes.find(kTunnelMark) != bytes.npos) ++companionGot;
    }
    if (portGuarded()) {
      EXPECT_EQ(reported(attacker, "received"), 0) << attacker.log();
      EXPECT_GT(reported(attacker, "refused"), 0) << attacker.log();
      EXPECT_GT(companionGot, 0) << host.log();
    } else {
      // Not stopped, with the guard too: the other user gets tunnel packets.
      EXPECT_GT(reported(attacker, "received"), 0) << attacker.log() << host.log();
    }
    if (mode_.guard) {
      // The guard sees some of those sockets and holds the traffic meanwhile;
      // the exit summary counts what it held.
      host.signal(SIGTERM);
      EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
      std::smatch match;
      const std::string log = host.log();
      ASSERT_TRUE(std::regex_search(log, match, std::regex(" ([\\d,]+) held\\n"))) << log;
      EXPECT_NE(match[1], "0") << log;
    }
    note(attacker, companionGot);
  }

  // (d): the relay's address borrowed: 127.0.0.2 at the relay's port number,
  // sending to the companion as 127.0.0.1; in the kernel-enforced mode also
  // from an unprivileged port, which the companion must not answer.
  void relayImpersonated() {
    Process& echo = startCompanion();
    Process& host = startTunnel(companionPort(), hostArgs());
    if (mode_.guard) {
      ASSERT_TRUE(host.waitForLog("; traffic flows", kStartTimeout)) << host.log();
    }
    const auto tap = tapOn(interfaceName(host));
    const int relay = relayPort();
    ASSERT_GT(relay, 0);
    std::vector<std::string> args = {"impersonate", std::to_string(companionPort()),
                                     std::to_string(kAttackMs), std::to_string(relay)};
    if (mode_.relayPort) args.push_back("40000");
    Process& attacker = attack(args);
    std::this_thread::sleep_for(100ms);
    const int through = attackerPacketsAt(tap.get());
    note(attacker, through);
    if (mode_.relayPort) {
      EXPECT_EQ(relay, kRelayPort);
      EXPECT_EQ(through, 0) << host.log();
      EXPECT_EQ(reported(attacker, "refused"), 1) << attacker.log();  // 127.0.0.2:701
      EXPECT_GT(reported(attacker, "sent"), 0) << attacker.log();     // from 127.0.0.2:40000
      // Received by the companion and not answered: none was a datagram of
      // the relay's, and no other UDP went through the tunnel meanwhile.
      echo.signal(SIGTERM);
      EXPECT_EQ(echo.waitExit(kExitTimeout), 0);
      std::smatch match;
      const std::string log = echo.log();
      ASSERT_TRUE(std::regex_search(
          log, match, std::regex(" (\\d+) udp echoed, .* (\\d+) not from the relay ignored")))
          << log;
      EXPECT_EQ(std::stol(match[1]), 0) << log;
      EXPECT_GT(std::stol(match[2]), 0) << log;
    } else {
      // Not stopped, also on a privileged companion port; not detected by the
      // guard, which looks at the companion's port only.
      EXPECT_GT(through, 0) << attacker.log() << host.log();
      EXPECT_FALSE(guardSawTheAttacker(host)) << host.log();
    }
  }

  // (e): the companion killed, and its port taken at once by the other user,
  // who then gets the tunnel's packets and answers them.
  void portTakenAfterTheCompanionDies() {
    Process& echo = startCompanion();
    Process& host = startTunnel(companionPort(), hostArgs());
    ASSERT_TRUE(echoAnswered()) << host.log();
    const auto tap = tapOn(interfaceName(host));
    Process& attacker = startAttacker({"take", std::to_string(companionPort()), "2500"});
    std::this_thread::sleep_for(300ms);  // trying to bind by now
    echo.signal(SIGKILL);
    echo.waitExit(kExitTimeout);
    std::atomic<bool> running{true};
    std::thread traffic = tunnelTraffic(running, 5ms);
    EXPECT_EQ(attacker.waitExit(kExitTimeout), 0) << attacker.log();
    running = false;
    traffic.join();
    const int through = attackerPacketsAt(tap.get());
    note(attacker, through);
    if (portGuarded()) {
      EXPECT_EQ(reported(attacker, "took"), 0) << attacker.log();
      EXPECT_EQ(reported(attacker, "received"), 0) << attacker.log();
      EXPECT_EQ(through, 0) << host.log();
      EXPECT_FALSE(host.waitExit(0ms)) << "the tunnel ended\n" << host.log();
    } else if (mode_.guard) {
      // Detected: held from the next check on.
      EXPECT_EQ(reported(attacker, "took"), 1) << attacker.log();
      EXPECT_TRUE(guardSawTheAttacker(host)) << host.log();
    } else {
      EXPECT_GT(reported(attacker, "received"), 0) << attacker.log();
      EXPECT_GT(through, 0) << attacker.log() << host.log();
    }
  }

  // (f): every ephemeral port held by the other user before the start. The
  // range is narrowed in the test's namespace so that a few sockets hold it.
  void ephemeralRangeExhausted() {
    // No sysctl(8) needed: the file is the namespace's own.
    EXPECT_EQ(inNamespace({"sh", "-c", "echo 40000 40031 >/proc/sys/net/ipv4/ip_local_port_range"})
                  .status,
              0);
    startCompanion();
    Process& attacker = startAttacker({"exhaust", "5000"});
    ASSERT_TRUE(attacker.waitForLog("holding", kStartTimeout)) << attacker.log();
    EXPECT_GE(reported(attacker, "holding"), 32) << attacker.log();
    std::vector<std::string> args = {"--address",       "fd00::2",
                                     "--prefix-length", "64",
                                     "--mtu",           std::to_string(kMtu),
                                     "--port",          std::to_string(companionPort())};
    for (const auto& arg : hostArgs()) args.push_back(arg);
    Process& host = startHost(args);
    if (mode_.relayPort) {
      EXPECT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
      EXPECT_TRUE(echoAnswered()) << host.log();
    } else {
      // Not stopped, whatever else is on: the start fails.
      EXPECT_EQ(host.waitExit(kStartTimeout), 1) << host.log();
      EXPECT_NE(host.log().find("connect() failed: Resource temporarily unavailable"),
                std::string::npos)
          << host.log();
    }
  }

  void runTable(Mode mode) {
    mode_ = mode;
    const struct Row {
      const char* what;
      std::function<void()> run;
    } rows[] = {
        {"(a) hit and run at 127.0.0.2 with IP_PKTINFO", [&] { hitAndRunInjection("4"); }},
        {"(b) hit and run at ::ffff:127.0.0.2 with IPV6_PKTINFO", [&] { hitAndRunInjection("6"); }},
        {"(c) hit and run receiving beside SO_REUSEADDR", [&] { hitAndRunReceiving(); }},
        {"(d) the relay impersonated", [&] { relayImpersonated(); }},
        {"(e) the port taken when the companion dies", [&] { portTakenAfterTheCompanionDies(); }},
        // Last: it narrows the namespace's ephemeral range.
        {"(f) the ephemeral range exhausted", [&] { ephemeralRangeExhausted(); }},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      row.run();
      endRow();
    }
  }

  // What a row achieved, for whoever reads the test's output.
  static void note(const Process& attacker, int count) {
    const std::string log = attacker.log();
    std::string flat;
    for (char c : log) flat += c == '\n' ? ' ' : c;
    std::printf("    [%s] attacker: %s| counted: %d\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), flat.c_str(),
                count);
  }

  Mode mode_ = kKernelEnforced;
};

// Every row: none of the other user's packets reach the interface or get an
// answer, none of the tunnel's reach the other user, and the tunnel starts.
TEST_F(AttackTableE2E, TheKernelEnforcedModeStopsEveryRow) {
  runTable(kKernelEnforced);
}

// The same rows with the guard alone: what it stops, what it only detects,
// and what it does not see.
TEST_F(AttackTableE2E, TheGuardAloneDoesWhatItsDocumentationSays) {
  runTable(kGuardAlone);
}

// A privileged companion port alone stops what needs its port, and leaves the
// relay's ephemeral end open.
TEST_F(AttackTableE2E, APrivilegedCompanionPortAloneLeavesTheRelaysEnd) {
  runTable(kPrivilegedPort);
}

// No protection at all: every row gets through (what the others are measured against).
TEST_F(AttackTableE2E, WithNothingEveryRowGetsThrough) {
  runTable(kNothing);
}

// Without the capability the relay port cannot be bound: refused as a usage
// error (which a unit does not restart) before any interface is made, not a
// start that fails on every restart.
TEST_F(AttackTableE2E, TheKernelEnforcedModeWithoutTheCapabilityIsRefusedAtOnce) {
  startCompanion();
  Process& host =
      start("host",
            {"setpriv", "--bounding-set=-net_bind_service", TUNNEL_HOST_BIN, "--address", "fd00::2",
             "--prefix-length", "64", "--mtu", std::to_string(kMtu), "--port",
             std::to_string(kPrivilegedCompanionPort), "--relay-port", std::to_string(kRelayPort)});
  ASSERT_EQ(host.waitExit(kExitTimeout), 2) << host.log();
  EXPECT_NE(host.log().find("tunnel-host: --relay-port: cannot bind 127.0.0.1:701: Permission "
                            "denied; it needs CAP_NET_BIND_SERVICE"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(inNamespace({"ip", "-o", "link", "show", "type", "tun"}).output, "");
}

}  // namespace
