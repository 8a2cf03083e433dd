// tunnel-host and tunnel-echo run for real, each test in a network namespace
// of its own, all traffic on its loopback and its TUN interface.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

TEST_F(TunnelE2E, PingRoundTripThroughTunnelEcho) {
  const int port = startEcho();
  ASSERT_GT(port, 0);
  Process& host = startTunnel(port, {"--ifname", "e2etun"});
  ASSERT_EQ(interfaceName(host), "e2etun");

  const auto result = ping(3);
  EXPECT_EQ(result.status, 0) << result.output << host.log();
  EXPECT_GE(pingReplies(result.output), 3) << result.output;
  // Ping ends at its third reply and may have sent more by then (a slow
  // answer); a datagram echoed after its last request shows that every one
  // it sent has reached tunnel-echo.
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  sendUdpIntoTunnel(sender.get(), 7, "after ping");
  EXPECT_TRUE(receive(sender.get(), 10s)) << host.log();

  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
  Process& echo = *processes_.front();
  echo.signal(SIGTERM);
  EXPECT_EQ(echo.waitExit(kExitTimeout), 0);
  const std::string log = echo.log();
  std::smatch answered;
  ASSERT_TRUE(std::regex_search(log, answered, std::regex("(\\d+) echo requests answered"))) << log;
  EXPECT_EQ(std::stoi(answered[1]), pingTransmitted(result.output)) << result.output << log;
}

TEST_F(TunnelE2E, InterfaceCarriesTheAddressRouteAndMtuAskedFor) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startHost({"--address", "fd00:1:2::5", "--prefix-length", "48", "--mtu", "1300",
                             "--port", std::to_string(port)});
  ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
  const std::string name = interfaceName(host);
  ASSERT_FALSE(name.empty()) << host.log();

  const auto address = e2e::run({"ip", "-n", ns_->name(), "-6", "addr", "show", "dev", name}, 10s);
  EXPECT_NE(address.output.find("inet6 fd00:1:2::5/48 scope global"), std::string::npos)
      << address.output;
  EXPECT_EQ(address.output.find("tentative"), std::string::npos) << address.output;

  const auto route = e2e::run({"ip", "-n", ns_->name(), "-6", "route", "show", "dev", name}, 10s);
  EXPECT_NE(route.output.find("fd00:1:2::/48"), std::string::npos) << route.output;

  const auto link = e2e::run({"ip", "-n", ns_->name(), "link", "show", "dev", name}, 10s);
  EXPECT_NE(link.output.find("mtu 1300"), std::string::npos) << link.output;
  EXPECT_TRUE(std::regex_search(link.output, std::regex("<[^>]*\\bUP\\b[^>]*>"))) << link.output;
}

TEST_F(TunnelE2E, PacketFromTheInterfaceArrivesAsOneDatagramWithExactlyItsBytes) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const std::string payload = "one packet, one datagram";
  sendUdpIntoTunnel(sender.get(), 9999, payload);

  sockaddr_storage from{};
  const auto packet = receiveUdpPacketTo(companion.get(), 9999, &from);
  ASSERT_TRUE(packet) << host.log();
  const Bytes& p = *packet;
  EXPECT_EQ(p.size(), 40u + 8u + payload.size());
  EXPECT_EQ(load16(p, 4), p.size() - 40) << "IPv6 payload length";
  Bytes source(p.begin() + 8, p.begin() + 24), destination(p.begin() + 24, p.begin() + 40);
  Bytes fd002(16, 0), fd001(16, 0);
  fd002[0] = fd001[0] = 0xfd;
  fd002[15] = 2;
  fd001[15] = 1;
  EXPECT_EQ(source, fd002);
  EXPECT_EQ(destination, fd001);
  EXPECT_EQ(load16(p, 44), 8 + payload.size()) << "UDP length";
  EXPECT_EQ(std::string(p.begin() + 48, p.end()), payload);
  const auto& provider = reinterpret_cast<const sockaddr_in&>(from);
  EXPECT_EQ(provider.sin_family, AF_INET);
  EXPECT_EQ(ntohl(provider.sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST_F(TunnelE2E, DatagramsFromTheCompanionReachTheInterfaceWholeOrAreRefusedWhenCut) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  const std::string name = interfaceName(host);

  // What the interface receives, seen before the IPv6 layer can drop a malformed packet.
  auto tap = ns_->socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
  ASSERT_TRUE(tap);
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(tap.get(), SIOCGIFINDEX, &request), 0) << name;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = request.ifr_ifindex;
  ASSERT_EQ(::bind(tap.get(), reinterpret_cast<sockaddr*>(&link), sizeof link), 0);

  // The provider's address, learned from a packet it relays.
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  sendUdpIntoTunnel(sender.get(), 9999, "hello");
  sockaddr_storage provider{};
  ASSERT_TRUE(receiveUdpPacketTo(companion.get(), 9999, &provider)) << host.log();

  struct Case {
    std::size_t sent;
    std::size_t arrives;  // 0: refused
  };
  // Beyond mtu + 40 the provider cuts the datagram, and the host refuses what
  // is left: its payload length promises more than it holds.
  const Case cases[] = {{1, 1}, {kMtu + 40, kMtu + 40}, {kMtu + 41, 0}, {0, 0}, {kMtu, kMtu}};
  for (const auto& c : cases) {
    // The provider labels every packet IPv6, and the host passes on only a
    // packet whose version nibble agrees.
    Bytes datagram(c.sent);
    for (std::size_t i = 0; i < datagram.size(); ++i)
      datagram[i] = static_cast<std::uint8_t>(i * 7 + c.sent);
    if (c.sent > 0) datagram[0] = 0x60;
    if (c.sent >= 40) {
      datagram[4] = static_cast<std::uint8_t>((c.sent - 40) >> 8);
      datagram[5] = static_cast<std::uint8_t>(c.sent - 40);
    }
    ASSERT_EQ(::sendto(companion.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&provider), sizeof(sockaddr_in)),
              static_cast<ssize_t>(datagram.size()));
    // Not waited for: had it been written, the next case would see it first.
    if (c.arrives == 0) continue;

    std::optional<Bytes> seen;
    const auto deadline = e2e::Clock::now() + 5s;
    while (!seen && e2e::Clock::now() < deadline) {
      pollfd fd{tap.get(), POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      Bytes buffer(70000);
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(tap.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // Only what the tunnel writes in: not what the namespace sends out, nor the
      // kernel's own multicast looped back to it (PACKET_LOOPBACK).
      if (n < 0 || from.sll_pkttype != PACKET_HOST) continue;
      buffer.resize(static_cast<std::size_t>(n));
      seen = std::move(buffer);
    }
    ASSERT_TRUE(seen) << "nothing arrived for a " << c.sent << "-byte datagram\n" << host.log();
    EXPECT_EQ(seen->size(), c.arrives) << c.sent << "-byte datagram";
    EXPECT_TRUE(std::equal(seen->begin(), seen->end(), datagram.begin()))
        << c.sent << "-byte datagram arrived with other bytes";
  }
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
  EXPECT_NE(host.log().find("; 2 refused (1 empty, 1 cut short), 0 held\n"), std::string::npos)
      << host.log();
}

TEST_F(TunnelE2E, TerminationSignalsStopTheTunnelAndExitZero) {
  const int port = startEcho();
  for (const int signal : {SIGTERM, SIGINT}) {
    Process& host = startTunnel(port);
    // Sleep and wake do not disturb the tunnel.
    host.signal(SIGUSR1);
    EXPECT_TRUE(host.waitForLog("tunnel-host: asleep", 5s)) << host.log();
    host.signal(SIGUSR2);
    EXPECT_TRUE(host.waitForLog("tunnel-host: woken", 5s)) << host.log();
    EXPECT_EQ(ping(1).status, 0) << host.log();

    host.signal(signal);
    EXPECT_EQ(host.waitExit(kExitTimeout), 0) << strsignal(signal) << "\n" << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("[stopTunnel] reason=1"), std::string::npos) << log;
    EXPECT_NE(log.find("tunnel-host: stopped, relay socket closed"), std::string::npos) << log;
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

// Refused before anything is made: one line naming the key, exit 2 (which
// the unit does not restart), and the namespace's links as they were.
TEST_F(TunnelE2E, OptionMistakesAreRefusedBeforeAnythingIsMade) {
  const auto flags = [](const char* address, const char* port) {
    return std::vector<std::string>{"--address", address, "--prefix-length", "64",
                                    "--mtu",     "1400",  "--port",          port};
  };
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{}, "tunnel-host: no start options: give --address"},
      {{"--options", "{}"}, "tunnel-host: no start options: give --address"},
      {{"--mtu", "1400", "--port", "5000"}, "tunnel-host: start option \"address\" is missing"},
      {{"--options", R"({"address":"fd00::2","prefixLength":"64","mtu":1400,"port":5000})"},
       "tunnel-host: start option \"prefixLength\" is a string, \"64\"; it needs a whole number"},
      {{"--options", R"({"address":"fd00::2","prefix_length":64,"mtu":1400,"port":5000})"},
       "tunnel-host: start option \"prefix_length\" is not one the provider reads (did you "
       "mean \"prefixLength\"?); handed over as it is\n"
       "tunnel-host: start option \"prefixLength\" is missing"},
      {{"--options",
        R"({"address":"fd00::2","prefixLength":64,"mtu":1400,"port":18446744073709551615})"},
       "tunnel-host: start option \"port\" is a number beyond the 64-bit signed range"},
      {flags("fd00::2", "0"), "tunnel-host: start option \"port\" is 0: it needs the UDP port"},
      {flags("fd00::2", "70000"), "tunnel-host: start option \"port\" is 70000"},
      {flags("fd00::2", "-1"), "tunnel-host: start option \"port\" is -1"},
      {flags("fd00::2/64", "5000"),
       "tunnel-host: start options: address fd00::2/64 is not an IPv6 address; give the address "
       "alone"},
  };
  const std::string before = ip({"-o", "link", "show"}) + ip({"-o", "addr", "show"}) +
                             ip({"-6", "route", "show", "table", "all"});
  for (const auto& c : cases) {
    Process& host = startHost(c.args);
    EXPECT_EQ(host.waitExit(kExitTimeout), 2) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find(std::string(c.line)), std::string::npos) << log;
    EXPECT_EQ(log.find("[startTunnel]"), std::string::npos) << log;
    EXPECT_EQ(log.find("opened interface"), std::string::npos) << log;
    EXPECT_EQ(ip({"-o", "link", "show"}) + ip({"-o", "addr", "show"}) +
                  ip({"-6", "route", "show", "table", "all"}),
              before)
        << log;
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

TEST_F(TunnelE2E, RelayReportsTheMissingCompanionAndRecoversWhenItStarts) {
  int port = 0;
  boundCompanionSocket(port);  // closed again at once: the port is free and nobody listens
  Process& host = startTunnel(port);
  auto sender = ns_->socket(AF_INET6, SOCK_DGRAM, 0);
  const std::string refused = "[UDP->TUN] recv error: Connection refused";
  const auto deadline = e2e::Clock::now() + 10s;
  while (host.log().find(refused) == std::string::npos && e2e::Clock::now() < deadline) {
    sendUdpIntoTunnel(sender.get(), 9999, "anyone there?");
    host.waitForLog(refused, 200ms);
  }
  ASSERT_NE(host.log().find(refused), std::string::npos) << host.log();

  ASSERT_EQ(startEcho(port), port);
  const auto result = ping(3);
  EXPECT_EQ(result.status, 0) << result.output << host.log();
}

TEST_F(TunnelE2E, SettingsTheKernelOrHostRefusesFailTheStart) {
  struct Case {
    const char* address;
    const char* prefixLength;
    const char* mtu;
    const char* says;  // in the description of the failed start
  };
  const Case cases[] = {
      // multicast: the kernel refuses the address
      {"ff02::1", "64", "1400", "adding address ff02::1/64 to "},
      // Refused by the host before the interface exists.
      {"10.0.0.1", "64", "1400", "start options: address 10.0.0.1 is not an IPv6 address"},
      {"fd00::2", "129", "1400",
       "start options: prefix length 129 of address fd00::2 is outside 0..128"},
      {"fd00::2", "64", "10", "start options: MTU 10 is below IPv6's minimum of 1280"},
  };
  for (const auto& c : cases) {
    Process& host = startHost({"--address", c.address, "--prefix-length", c.prefixLength, "--mtu",
                               c.mtu, "--port", "5000"});
    const bool beforeStart = std::string_view(c.says).starts_with("start options: ");
    EXPECT_EQ(host.waitExit(kExitTimeout), beforeStart ? 2 : 1) << host.log();
    EXPECT_NE(host.log().find(beforeStart ? "tunnel-host: start options: "
                                          : "tunnel-host: start failed: TunnelHost"),
              std::string::npos)
        << c.address << "/" << c.prefixLength << " mtu " << c.mtu << "\n"
        << host.log();
    EXPECT_NE(host.log().find(c.says), std::string::npos) << c.says << "\n" << host.log();
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

}  // namespace

namespace {

// Option text ends up in the provider's log and in the host's own error
// lines; a line break inside it must never start a line of its own.
TEST_F(TunnelE2E, OptionTextCannotForgeALogLine) {
  Process& host = startHost({"--address", "fd00::2\nforged: start failed", "--prefix-length", "64",
                             "--mtu", "1400", "--port", "5000"});
  EXPECT_EQ(host.waitExit(kExitTimeout), 2) << host.log();
  const std::string log = host.log();
  EXPECT_NE(log.find("tunnel-host: start options: address fd00::2\\nforged"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
}

}  // namespace

namespace {

// A first mistake is told once, in words that say what to do, and never
// buried under the whole usage text.
TEST_F(TunnelE2E, MistakesSayWhatHappenedAndWhatToDo) {
  const auto tunnel = [](const std::string& ifname) {
    return std::vector<std::string>{TUNNEL_HOST_BIN, "--ifname",        ifname, "--address",
                                    "fd00::2",       "--prefix-length", "64",   "--mtu",
                                    "1400",          "--port",          "5000"};
  };
  const int port = startEcho();
  Process& first = startHost({"--ifname", "busy0", "--address", "fd00::2", "--prefix-length", "64",
                              "--mtu", "1400", "--port", std::to_string(port)});
  ASSERT_TRUE(first.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << first.log();
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string output;  // all of it
  } cases[] = {
      {{TUNNEL_HOST_BIN, "--ifname", "abcdefghijklmnop"},
       2,
       "tunnel-host: --ifname: abcdefghijklmnop is 16 bytes long; an interface name has at most "
       "15\ntunnel-host: see tunnel-host --help for the options\n"},
      {{TUNNEL_HOST_BIN, "--bogus"},
       2,
       "tunnel-host: The following argument was not expected: --bogus\n"
       "tunnel-host: see tunnel-host --help for the options\n"},
      {{TUNNEL_HOST_BIN, "--options-file", "/nonexistent.json"},
       2,
       "tunnel-host: --options-file /nonexistent.json: cannot open: No such file or directory\n"
       "tunnel-host: see tunnel-host --help for the options\n"},
      {tunnel("lo"), 1,
       "tunnel-host: cannot open the TUN interface: creating TUN interface lo: Invalid argument "
       "(lo is an interface of another kind, not a TUN interface: choose a name no other "
       "interface has, with --ifname)\n"},
      {tunnel("busy0"), 1,
       "tunnel-host: cannot open the TUN interface: creating TUN interface busy0: Device or "
       "resource busy (another program, another tunnel-host perhaps, has busy0 open: stop it, or "
       "choose another --ifname)\n"},
      {{TUNNEL_ECHO_BIN, "--version"}, 0, "tunnel-echo " TUNNEL_VERSION "\n"},
      {{TUNNEL_ECHO_BIN, "--bogus"},
       2,
       "tunnel-echo: The following argument was not expected: --bogus\n"
       "tunnel-echo: see tunnel-echo --help for the options\n"},
      {{TUNNEL_ECHO_BIN},
       2,
       "tunnel-echo: --port is required\ntunnel-echo: see tunnel-echo --help for the options\n"},
  };
  for (const auto& c : cases) {
    const auto result = inNamespace(c.argv);
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.argv) << "\n" << result.output;
    EXPECT_EQ(result.output, c.output) << testing::PrintToString(c.argv);
  }
}

}  // namespace

namespace {

// --background returns only once the tunnel is up, so a script may ping at
// once; a start that fails returns with its status after its lines.
TEST_F(TunnelE2E, BackgroundReturnsOnceTheTunnelIsUpOrWithTheStatusOfAFailedStart) {
  const int port = startEcho();
  const std::string log = dir_.path() + "/background.log";
  const std::string links = ip({"-o", "link", "show"});
  const auto up = inNamespace(
      {"sh", "-c",
       "\"$0\" --background --address fd00::2 --prefix-length 64 --mtu 1400 --port \"$1\" "
       "2>\"$2\" && ping -6 -n -c 1 -W 2 fd00::1 >/dev/null && echo pinged",
       TUNNEL_HOST_BIN, std::to_string(port), log});
  EXPECT_EQ(up.status, 0) << up.output << e2e::readFile(log);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(up.output, match, std::regex("(\\d+)\npinged\n")))
      << up.output << e2e::readFile(log);
  const pid_t pid = std::stoi(match[1]);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto deadline = e2e::Clock::now() + kExitTimeout;
  while (::kill(pid, 0) == 0 && e2e::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "still running";
  EXPECT_NE(e2e::readFile(log).find("tunnel-host: stopped, relay socket closed\n"),
            std::string::npos)
      << e2e::readFile(log);
  EXPECT_EQ(ip({"-o", "link", "show"}), links);
  expectNoSanitizerReport(e2e::readFile(log));

  // Stopped while it waits (Ctrl-C, a timeout(1) around it): the tunnel it was
  // bringing up stops too, rather than run on with nobody told its PID.
  const std::string interruptedLog = dir_.path() + "/interrupted.log";
  const auto interrupted = inNamespace(
      {"sh", "-c",
       "\"$0\" --background --address fd00::2 --prefix-length 64 --mtu 1400 --port \"$1\" "
       "2>\"$2\" & p=$!; "
       // The serving process held before it can come up, until the first is told to stop.
       "until c=$(cat /proc/$p/task/$p/children 2>/dev/null) && [ -n \"$c\" ]; do :; done; "
       "kill -STOP $c; kill -TERM $p; (sleep 0.2; kill -CONT $c) & wait $p; "
       "echo \"status=$?\"; wait",
       TUNNEL_HOST_BIN, std::to_string(port), interruptedLog});
  if (std::regex_search(interrupted.output, match, std::regex("(^|\n)(\\d+)\n"))) {
    // Up before the signal came: its PID was told, and it is stopped here.
    ::kill(std::stoi(match[2]), SIGTERM);
  } else {
    EXPECT_NE(interrupted.output.find("status=143\n"), std::string::npos)
        << interrupted.output << e2e::readFile(interruptedLog);
  }
  const auto gone = e2e::Clock::now() + kExitTimeout;
  while (ip({"-o", "link", "show"}) != links && e2e::Clock::now() < gone) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ip({"-o", "link", "show"}), links)
      << "the tunnel outlived an interrupted --background\n"
      << interrupted.output << e2e::readFile(interruptedLog);
  expectNoSanitizerReport(e2e::readFile(interruptedLog));

  const struct {
    std::vector<std::string> options;
    int status;
    const char* says;
  } failures[] = {
      {{"--address", "ff02::1", "--prefix-length", "64", "--mtu", "1400", "--port", "5000"},
       1,
       "tunnel-host: start failed: "},
      {{"--address", "fd00::2", "--prefix-length", "64", "--mtu", "1400"},
       2,
       "tunnel-host: start option \"port\" is missing"},
  };
  for (const auto& f : failures) {
    std::vector<std::string> argv = {TUNNEL_HOST_BIN, "--background"};
    argv.insert(argv.end(), f.options.begin(), f.options.end());
    const auto failed = inNamespace(argv);
    EXPECT_EQ(failed.status, f.status) << failed.output;
    EXPECT_NE(failed.output.find(f.says), std::string::npos) << failed.output;
    EXPECT_FALSE(std::regex_search(failed.output, std::regex("(^|\n)\\d+\n")))
        << "a PID for a tunnel that is not up\n"
        << failed.output;
    expectNoSanitizerReport(failed.output);
  }
  EXPECT_EQ(ip({"-o", "link", "show"}), links);
}

}  // namespace
