// What tunnel-host does to interfaces: the settings it applies, what it
// leaves alone, and what it gives back when it exits.
#include <signal.h>

#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

class InterfaceE2E : public TunnelE2E {
 protected:
  // Everything `ip -d` shows of the interface's link (flags, MTU, TUN flags,
  // addrgenmode), its IPv6 addresses and routes (all tables), one line each.
  // Left out: the queueing discipline (the kernel attaches one the first time
  // the link goes up and keeps it) and link-local addresses and their routes
  // (the kernel makes one when an up TUN link gains its carrier, i.e. when
  // any program opens it; a veth's changes from tentative to usable in its
  // own time).
  std::string interfaceState(const std::string& name) {
    const std::string all =
        std::regex_replace(ip({"-d", "link", "show", "dev", name}), std::regex(" qdisc \\S+"), "") +
        ip({"-o", "-6", "addr", "show", "dev", name}) +
        ip({"-6", "route", "show", "table", "all", "dev", name});
    std::string kept;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("fe80:") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  // The kernel adds an address's local route on a worker of its own, after
  // `ip addr add` returns; a snapshot taken before that would differ later.
  void waitForLocalRoutes(const std::string& name) {
    const std::regex global("inet6 ([0-9a-f:]+)/\\d+ scope global");
    const std::string addresses = ip({"-o", "-6", "addr", "show", "dev", name});
    for (std::sregex_iterator it(addresses.begin(), addresses.end(), global), end; it != end;
         ++it) {
      const std::string local = "local " + (*it)[1].str() + " ";
      const auto deadline = Clock::now() + 5s;
      while (ip({"-6", "route", "show", "table", "local", "dev", name}).find(local) ==
                 std::string::npos &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  std::string routesTo(const std::string& network) {
    return ip({"-6", "route", "show", "table", "main", network});
  }

  Process& startAndWait(std::vector<std::string> args) {
    Process& host = startHost(std::move(args));
    EXPECT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
    return host;
  }

  void stop(Process& host) {
    host.signal(SIGTERM);
    EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
    // Giving the interface back is quiet when it succeeds.
    EXPECT_EQ(host.log().find("tunnel-host: restoring"), std::string::npos) << host.log();
  }
};

std::vector<std::string> tunnelArgs(const std::string& ifname, const std::string& address,
                                    const std::string& prefixLength, int port) {
  return {"--ifname",   ifname,  "--address", address,  "--prefix-length",
          prefixLength, "--mtu", "1400",      "--port", std::to_string(port)};
}

bool hasLine(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

TEST_F(InterfaceE2E, AnotherInterfacesRouteSurvivesTheTunnelsStartAndExit) {
  ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1"});
  ip({"-6", "addr", "add", "fd00::5/64", "dev", "d0", "nodad"});
  ip({"link", "set", "d0", "up"});
  ip({"link", "set", "d1", "up"});
  waitForLocalRoutes("d0");
  const std::string before = interfaceState("d0");
  ASSERT_TRUE(hasLine(before, "^fd00::/64 .*proto kernel")) << before;

  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startAndWait(tunnelArgs("tt0", "fd00::2", "64", port));
  const std::string running = routesTo("fd00::/64");
  EXPECT_TRUE(hasLine(running, "^fd00::/64 dev d0 ")) << running;
  EXPECT_TRUE(hasLine(running, "^fd00::/64 dev tt0 ")) << running;

  stop(host);
  EXPECT_EQ(interfaceState("d0"), before);
}

TEST_F(InterfaceE2E, TwoTunnelsOnOneNetworkEachKeepTheirRoute) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& first = startAndWait(tunnelArgs("tt0", "fd00::2", "64", port));
  // A process of its own: the fixture's log name would be shared.
  processes_.push_back(std::make_unique<Process>(
      [&] {
        auto args = tunnelArgs("tt1", "fd00::3", "64", port);
        args.insert(args.begin(), TUNNEL_HOST_BIN);
        return args;
      }(),
      ns_->fd(), dir_.path() + "/second.log"));
  Process& second = *processes_.back();
  ASSERT_TRUE(second.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << second.log();

  const std::string both = routesTo("fd00::/64");
  EXPECT_TRUE(hasLine(both, "^fd00::/64 dev tt0 ")) << both;
  EXPECT_TRUE(hasLine(both, "^fd00::/64 dev tt1 ")) << both;

  stop(second);
  const std::string after = routesTo("fd00::/64");
  EXPECT_TRUE(hasLine(after, "^fd00::/64 dev tt0 ")) << after;
  EXPECT_FALSE(hasLine(after, "dev tt1")) << after;
  const std::string lookup = ip({"-6", "route", "get", "fd00::1"});
  EXPECT_NE(lookup.find("dev tt0"), std::string::npos) << lookup;
  EXPECT_FALSE(first.waitExit(0ms)) << first.log();
  stop(first);
}

TEST_F(InterfaceE2E, ShortestAndLongestPrefixLengthsAreApplied) {
  struct Case {
    const char* prefixLength;
    const char* address;  // as `ip -6 addr` shows it
    const char* route;    // as `ip -6 route` starts the line
  };
  const Case cases[] = {
      {"0", "inet6 fd00::2/0 scope global", "default "},
      {"128", "inet6 fd00::2/128 scope global", "fd00::2 "},
  };
  int port = 0;
  auto companion = boundCompanionSocket(port);
  for (const auto& c : cases) {
    Process& host = startAndWait(tunnelArgs("tt1", "fd00::2", c.prefixLength, port));
    const std::string addresses = ip({"-6", "addr", "show", "dev", "tt1"});
    EXPECT_NE(addresses.find(c.address), std::string::npos) << c.prefixLength << "\n" << addresses;
    const std::string routes = ip({"-6", "route", "show", "dev", "tt1"});
    EXPECT_TRUE(hasLine(routes, std::string("^") + c.route)) << c.prefixLength << "\n" << routes;
    stop(host);
    processes_.pop_back();
  }
}

// Settings that cannot be applied say why, and the interface is left as it was.
TEST_F(InterfaceE2E, RefusedSettingsSayWhyAndChangeNothing) {
  struct Case {
    const char* address;
    const char* prefixLength;
    const char* mtu;
    const char* failure;  // the whole line after "tunnel-host: "
  };
  // Refused before the start (exit 2) when no interface is needed to tell, else by the start.
  const Case cases[] = {
      {"fd00::2", "64", "10", "start options: MTU 10 is below IPv6's minimum of 1280"},
      {"fd00::2", "64", "900", "start options: MTU 900 is below IPv6's minimum of 1280"},
      {"fd00::2", "64", "1279", "start options: MTU 1279 is below IPv6's minimum of 1280"},
      {"fd00::2", "64", "65536",
       "start failed: TunnelHost error 22: MTU 65536 is above pt0's maximum of 65535: Invalid "
       "argument"},
      {"fd00::2", "129", "1400",
       "start options: prefix length 129 of address fd00::2 is outside 0..128"},
  };
  ip({"tuntap", "add", "mode", "tun", "name", "pt0"});
  const std::string before = interfaceState("pt0");
  for (const auto& c : cases) {
    Process& host = startHost({"--ifname", "pt0", "--address", c.address, "--prefix-length",
                               c.prefixLength, "--mtu", c.mtu, "--port", "5000"});
    const bool beforeStart = std::string_view(c.failure).starts_with("start options: ");
    EXPECT_EQ(host.waitExit(kExitTimeout), beforeStart ? 2 : 1) << host.log();
    EXPECT_NE(host.log().find(std::string("tunnel-host: ") + c.failure + "\n"), std::string::npos)
        << host.log();
    EXPECT_EQ(interfaceState("pt0"), before) << c.mtu;
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

// A persistent interface outlives tunnel-host: after it, whether it stopped
// or failed to start, the interface is as the test made it.
TEST_F(InterfaceE2E, PersistentInterfaceIsGivenBackAsFound) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // ip commands after creating pt0
    const char* address;
    bool starts;
  };
  const Case cases[] = {
      {"down, untouched", {}, "fd00::2", true},
      // The kernel drops a link's IPv6 addresses when it goes down.
      {"down, with addresses of its own",
       {{"-6", "addr", "add", "fd00:9::1/64", "dev", "pt0", "nodad"},
        {"-6", "addr", "add", "fd00:7::1/80", "dev", "pt0"}},
       "fd00::2",
       true},
      {"up, MTU 1300, our address already there",
       {{"link", "set", "pt0", "mtu", "1300"},
        {"link", "set", "pt0", "up"},
        {"-6", "addr", "add", "fd00::2/64", "dev", "pt0", "nodad"}},
       "fd00::2",
       true},
      {"up, another address and route",
       {{"link", "set", "pt0", "up"},
        {"-6", "addr", "add", "fd00:9::1/64", "dev", "pt0", "nodad"},
        {"-6", "route", "add", "fd00:8::/64", "dev", "pt0"}},
       "fd00::2",
       true},
      // The MTU is set before the kernel refuses the address.
      {"start fails half-way", {}, "ff02::1", false},
  };
  int port = 0;
  auto companion = boundCompanionSocket(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip({"tuntap", "add", "mode", "tun", "name", "pt0"});
    for (const auto& command : c.setup) ip(command);
    waitForLocalRoutes("pt0");
    const std::string before = interfaceState("pt0");
    // What the comparison stands on: opening the interface changes both.
    ASSERT_NE(before.find(" pi off "), std::string::npos) << before;
    ASSERT_NE(before.find(" addrgenmode eui64 "), std::string::npos) << before;

    Process& host = startHost(tunnelArgs("pt0", c.address, "64", port));
    if (c.starts) {
      ASSERT_TRUE(host.waitForLog("tunnel-host: tunnel started", kStartTimeout)) << host.log();
      // The settings were in effect, so "as before" means they were undone.
      const std::string running = interfaceState("pt0");
      EXPECT_NE(running.find("mtu 1400"), std::string::npos) << running;
      EXPECT_TRUE(hasLine(running, "^fd00::/64 .*metric 256")) << running;
      EXPECT_NE(running.find(",UP"), std::string::npos) << running;
      stop(host);
    } else {
      EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
      EXPECT_NE(
          host.log().find("start failed: TunnelHost error 99: adding address ff02::1/64 to pt0"),
          std::string::npos)
          << host.log();
    }
    EXPECT_EQ(interfaceState("pt0"), before);
    expectNoSanitizerReport(host);
    processes_.pop_back();
    ip({"tuntap", "del", "mode", "tun", "name", "pt0"});
  }
}

bool waitForOccurrences(const Process& process, const std::string& text, std::size_t count) {
  for (const auto deadline = Clock::now() + kStartTimeout; Clock::now() < deadline;) {
    if (occurrences(process.log(), text) >= count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Taking the link down drops the tunnel's address and route (the kernel's
// doing); the host says so and, once the link is up again, puts them back.
// Removing the address or the route alone is mended the same way.
TEST_F(InterfaceE2E, SettingsComeBackAfterTheLinkWentDownAndUp) {
  ip({"tuntap", "add", "mode", "tun", "name", "pt0"});
  ip({"-6", "addr", "add", "fd00:9::1/64", "dev", "pt0", "nodad"});
  const std::string before = interfaceState("pt0");
  const int port = startEcho();
  ASSERT_GT(port, 0);
  Process& host = startTunnel(port, {"--ifname", "pt0"});
  const auto first = ping(2);
  ASSERT_EQ(first.status, 0) << first.output << host.log();

  const std::string down =
      "tunnel-host: pt0 is down; its settings will be applied again when it "
      "comes back up\n";
  const std::string up = "tunnel-host: pt0 is up again; settings applied again\n";
  ip({"link", "set", "pt0", "down"});
  ASSERT_TRUE(waitForOccurrences(host, down, 1)) << host.log();
  EXPECT_EQ(ip({"-6", "addr", "show", "dev", "pt0"}).find("fd00::2"), std::string::npos);
  EXPECT_EQ(occurrences(host.log(), up), 0u) << host.log();
  ip({"link", "set", "pt0", "up"});
  ASSERT_TRUE(waitForOccurrences(host, up, 1)) << host.log();
  auto again = ping(2);
  EXPECT_EQ(again.status, 0) << again.output << host.log();

  // Down and up with nothing in between: each change is seen, in order.
  ip({"link", "set", "pt0", "down"});
  ip({"link", "set", "pt0", "up"});
  ASSERT_TRUE(waitForOccurrences(host, up, 2)) << host.log();
  EXPECT_EQ(occurrences(host.log(), down), 2u) << host.log();
  again = ping(2);
  EXPECT_EQ(again.status, 0) << again.output << host.log();

  struct Removal {
    std::vector<std::string> command;
    const char* line;
  };
  const Removal removals[] = {
      {{"-6", "addr", "del", "fd00::2/64", "dev", "pt0"},
       "tunnel-host: pt0 lost address fd00::2/64; settings applied again\n"},
      {{"-6", "route", "del", "fd00::/64", "dev", "pt0"},
       "tunnel-host: pt0 lost route fd00::/64; settings applied again\n"},
  };
  for (const auto& removal : removals) {
    ip(removal.command);
    ASSERT_TRUE(waitForOccurrences(host, removal.line, 1)) << host.log();
    again = ping(2);
    EXPECT_EQ(again.status, 0) << removal.line << again.output << host.log();
  }
  EXPECT_EQ(occurrences(host.log(), "lost interface"), 0u) << host.log();

  stop(host);
  EXPECT_EQ(interfaceState("pt0"), before);
}

// When the settings cannot be put back, the tunnel would carry nothing: the
// host says why and stops it, and still gives the interface back.
TEST_F(InterfaceE2E, SettingsThatCannotBeAppliedAgainStopTheTunnel) {
  ip({"tuntap", "add", "mode", "tun", "name", "pt0"});
  const std::string before = interfaceState("pt0");
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startAndWait(tunnelArgs("pt0", "fd00::2", "64", port));
  ip({"link", "set", "pt0", "down"});
  ASSERT_TRUE(host.waitForLog("tunnel-host: pt0 is down", kStartTimeout)) << host.log();
  const std::string disable = "/proc/sys/net/ipv6/conf/pt0/disable_ipv6";
  ASSERT_EQ(inNamespace({"sh", "-c", "echo 1 > " + disable}).status, 0);
  ip({"link", "set", "pt0", "up"});

  EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
  EXPECT_NE(host.log().find("tunnel-host: lost interface pt0: its settings could not be applied "
                            "again: adding address fd00::2/64 to pt0: Permission denied"),
            std::string::npos)
      << host.log();
  EXPECT_EQ(host.log().find("is up again"), std::string::npos) << host.log();
  ASSERT_EQ(inNamespace({"sh", "-c", "echo 0 > " + disable}).status, 0);
  EXPECT_EQ(interfaceState("pt0"), before);
}

// A deleted link goes down on its way out: that is the interface lost, not
// a link to wait for.
TEST_F(InterfaceE2E, ADeletedInterfaceIsLostNotDown) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startAndWait(tunnelArgs("tt0", "fd00::2", "64", port));
  ip({"link", "del", "tt0"});
  EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
  EXPECT_EQ(occurrences(host.log(), "tunnel-host: lost interface tt0: "), 1u) << host.log();
  EXPECT_EQ(host.log().find("is down"), std::string::npos) << host.log();
}

// Something that deletes the tunnel's route whenever it appears (a network
// manager with its own view) is answered at once the first time, then about
// once a second, with a line a second at most: not a re-add and a line for
// every deletion.
TEST_F(InterfaceE2E, ARouteFoughtOverIsPutBackAboutOnceASecond) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startAndWait(tunnelArgs("tt0", "fd00::2", "64", port));
  // Each deletion that succeeds found the route put back.
  const auto fight = inNamespace(
      {"timeout", "3", "sh", "-c",
       "while :; do ip -6 route del fd00::/64 dev tt0 2>/dev/null && echo deleted; done"});
  EXPECT_EQ(fight.status, 124) << fight.output;
  const std::size_t deletions = occurrences(fight.output, "deleted\n");
  // Once at once, then about once a second for three seconds.
  EXPECT_GE(deletions, 2u) << host.log();
  EXPECT_LE(deletions, 6u) << host.log();
  // Put back once the fight is over.
  const auto deadline = Clock::now() + 5s;
  while (!hasLine(routesTo("fd00::/64"), "^fd00::/64 dev tt0 ") && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(hasLine(routesTo("fd00::/64"), "^fd00::/64 dev tt0 ")) << host.log();
  const std::string log = host.log();
  EXPECT_TRUE(hasLine(log, "^tunnel-host: tt0 lost route fd00::/64; settings applied again$"))
      << log;
  EXPECT_TRUE(hasLine(log,
                      "^tunnel-host: tt0 lost route fd00::/64 (once|[0-9]+ times) in the last "
                      "[0-9]+\\.[0-9] s; applied again$"))
      << log;
  EXPECT_LE(occurrences(log, "lost route"), 6u) << log;
  EXPECT_EQ(occurrences(log, "lost interface"), 0u) << log;
  stop(host);
}

// Moved to another network namespace, the interface still takes the
// descriptor's packets but no longer carries the tunnel: it is lost.
TEST_F(InterfaceE2E, AnInterfaceMovedToAnotherNamespaceIsLost) {
  struct Case {
    const char* name;
    bool persistent;
  };
  const Case cases[] = {{"made by the host", false}, {"persistent", true}};
  int port = 0;
  auto companion = boundCompanionSocket(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetNamespace other;
    ASSERT_TRUE(other.ok());
    if (c.persistent) ip({"tuntap", "add", "mode", "tun", "name", "tt0"});
    Process& host = startAndWait(tunnelArgs("tt0", "fd00::2", "64", port));
    ip({"link", "set", "tt0", "netns", other.name()});
    EXPECT_EQ(host.waitExit(kExitTimeout), 1) << host.log();
    const std::string log = host.log();
    EXPECT_EQ(occurrences(log,
                          "tunnel-host: lost interface tt0: it was moved to another network "
                          "namespace\n"),
              1u)
        << log;
    if (c.persistent) {
      EXPECT_TRUE(hasLine(log, "^tunnel-host: restoring the TUN flags of tt0: .*not found")) << log;
    }
    expectNoSanitizerReport(host);
    processes_.pop_back();
  }
}

// Renamed while the tunnel runs, a persistent interface is still the one
// given back, under its new name; no interface is made at the exit, and one
// that has taken the old name meanwhile is left alone.
TEST_F(InterfaceE2E, ARenamedPersistentInterfaceIsGivenBackUnderItsNewName) {
  struct Case {
    const char* name;
    bool anotherTakesTheName;
  };
  const Case cases[] = {{"alone", false}, {"another takes its old name", true}};
  int port = 0;
  auto companion = boundCompanionSocket(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip({"tuntap", "add", "mode", "tun", "name", "pt0"});
    ASSERT_NE(ip({"-d", "link", "show", "dev", "pt0"}).find(" pi off "), std::string::npos);
    Process& host = startAndWait(tunnelArgs("pt0", "fd00::2", "64", port));
    ip({"link", "set", "pt0", "down"});
    ip({"link", "set", "pt0", "name", "ren0"});
    ip({"link", "set", "ren0", "up"});
    ASSERT_TRUE(host.waitForLog("tunnel-host: ren0 is up again", kStartTimeout)) << host.log();
    if (c.anotherTakesTheName) ip({"tuntap", "add", "mode", "tun", "name", "pt0", "pi"});
    stop(host);
    const std::string renamed = ip({"-d", "link", "show", "dev", "ren0"});
    EXPECT_NE(renamed.find(" pi off "), std::string::npos) << renamed << host.log();
    const auto other = inNamespace({"ip", "-d", "link", "show", "dev", "pt0"});
    if (c.anotherTakesTheName) {
      EXPECT_NE(other.output.find(" pi on "), std::string::npos) << other.output;
      ip({"tuntap", "del", "mode", "tun", "name", "pt0"});
    } else {
      EXPECT_NE(other.status, 0) << other.output;
    }
    processes_.pop_back();
    ip({"tuntap", "del", "mode", "tun", "name", "ren0"});
  }
}

// An address the link had before the tunnel comes back at the exit with the
// lifetime it has left, and not at all once that has run out.
TEST_F(InterfaceE2E, AddressesComeBackWithTheLifetimeTheyHaveLeft) {
  ip({"tuntap", "add", "mode", "tun", "name", "pt0"});
  ip({"-6", "addr", "add", "fd00:9::1/64", "dev", "pt0", "nodad", "valid_lft", "3", "preferred_lft",
      "2"});
  ip({"-6", "addr", "add", "fd00:8::1/64", "dev", "pt0", "nodad", "valid_lft", "60",
      "preferred_lft", "30"});
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startAndWait(tunnelArgs("pt0", "fd00::2", "64", port));
  std::this_thread::sleep_for(4s);
  stop(host);
  const std::string addresses = ip({"-o", "-6", "addr", "show", "dev", "pt0"});
  EXPECT_EQ(addresses.find("fd00:9::1"), std::string::npos) << addresses;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      addresses, match,
      std::regex("fd00:8::1/64 .*valid_lft ([0-9]+)sec preferred_lft ([0-9]+)sec")))
      << addresses;
  EXPECT_LE(std::stoi(match[1]), 56) << addresses;
  EXPECT_GT(std::stoi(match[1]), 0) << addresses;
  EXPECT_LE(std::stoi(match[2]), 26) << addresses;
}

}  // namespace
