// tunnel-host tells what it relayed: the counts in the service manager's
// status line while it runs, and a summary line at exit.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

// "12,345" -> 12345
std::uint64_t number(std::string digits) {
  digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
  return std::stoull(digits);
}

using TrafficE2E = TunnelE2E;

// Hundreds of echoes through tunnel-echo: the status line counts at least as
// many each way soon after, stops being sent once the tunnel is idle, and
// the summary at exit counts them too, before the "stopped" line.
TEST_F(TrafficE2E, StatusAndSummaryCountTheEchoes) {
  const int port = startEcho();
  ASSERT_GT(port, 0);
  const std::string path = dir_.path() + "/notify";
  auto manager = notifySocket(path);
  Process& host = start("host", {"env", "NOTIFY_SOCKET=" + path, TUNNEL_HOST_BIN, "--address",
                                 "fd00::2", "--prefix-length", "64", "--mtu", std::to_string(kMtu),
                                 "--port", std::to_string(port)});
  const auto ready = receive(manager.get(), kStartTimeout);
  ASSERT_TRUE(ready) << host.log();
  ASSERT_NE(std::string(ready->begin(), ready->end()).find("READY=1"), std::string::npos);

  constexpr int kEchoes = 300;
  const auto pinged = inNamespace({"ping", "-6", "-n", "-q", "-c", std::to_string(kEchoes), "-i",
                                   "0.002", "-W", "1", "-w", "20", "fd00::1"});
  ASSERT_EQ(pinged.status, 0) << pinged.output << host.log();
  const auto echoes = static_cast<std::uint64_t>(pingReplies(pinged.output));
  ASSERT_GE(echoes, static_cast<std::uint64_t>(kEchoes)) << pinged.output;

  const std::regex counts(
      "^STATUS=\\S+: up ([\\d,]+) pkt/s \\([^)]*\\), down ([\\d,]+) pkt/s \\([^)]*\\); "
      "([\\d,]+) pkt \\([^)]*\\) up, ([\\d,]+) pkt \\([^)]*\\) down since start; ([\\d,]+) "
      "refused$");
  // Statuses come at most once a second; the last one of a burst of traffic
  // shows the rates back at zero, and after it nothing comes.
  std::string last;
  std::string firstDown;  // the first status that counts a packet down
  std::optional<std::uint64_t> up, down;
  int sent = 0;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    const auto datagram = receive(manager.get(), 2500ms);
    if (!datagram) break;
    last.assign(datagram->begin(), datagram->end());
    ++sent;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(last, match, counts)) << last;
    up = number(match[3]);
    down = number(match[4]);
    if (firstDown.empty() && *down > 0) firstDown = last;
  }
  ASSERT_TRUE(up && down) << "no status after the echoes\n" << host.log();
  // The interval before it had no reply yet: its rates show the echoes, both ways.
  std::smatch rates;
  ASSERT_TRUE(std::regex_match(firstDown, rates, counts)) << "no status counted a reply";
  EXPECT_GT(number(rates[1]), 0u) << firstDown;
  EXPECT_GT(number(rates[2]), 0u) << firstDown;
  EXPECT_GE(*up, echoes) << last;
  EXPECT_GE(*down, echoes) << last;
  EXPECT_NE(last.find("up 0 pkt/s (0 B/s), down 0 pkt/s (0 B/s)"), std::string::npos) << last;
  // A second a status at most: the echoes took about one, then one to say idle.
  EXPECT_LE(sent, 6) << last;

  host.signal(SIGTERM);
  ASSERT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
  const std::string log = host.log();
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(
      log, summary,
      std::regex("tunnel-host: relayed ([\\d,]+) packets \\(([\\d,]+) bytes\\) up, ([\\d,]+) "
                 "packets \\(([\\d,]+) bytes\\) down; 0 refused, 0 held\n"
                 "tunnel-host: stopped, relay socket closed\n")))
      << log;
  EXPECT_GE(number(summary[1]), *up) << log;
  EXPECT_GE(number(summary[3]), *down) << log;
  // An echo request of ping's default 64 bytes is a 104-byte IPv6 packet.
  EXPECT_GE(number(summary[2]), echoes * 104) << log;
  EXPECT_GE(number(summary[4]), echoes * 104) << log;
}

// A companion that is not there, then answers, then goes: one line at each
// change, and the status line says so while nothing answers.
TEST_F(TrafficE2E, ACompanionThatDoesNotAnswerIsToldOnceAndInTheStatus) {
  int port = 0;
  boundCompanionSocket(port);  // closed again at once: the port is free and nobody listens
  const std::string path = dir_.path() + "/notify";
  auto manager = notifySocket(path);
  Process& host = start("host", {"env", "NOTIFY_SOCKET=" + path, TUNNEL_HOST_BIN, "--address",
                                 "fd00::2", "--prefix-length", "64", "--mtu", std::to_string(kMtu),
                                 "--port", std::to_string(port)});
  ASSERT_TRUE(receive(manager.get(), kStartTimeout)) << host.log();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const std::string silent =
      "tunnel-host: nothing answers at " + at + "; packets are dropped until a companion does\n";
  const std::string again = "tunnel-host: the companion at " + at + " answers again\n";
  // Status lines until one shows (or no longer shows) the silence.
  const auto statusSays = [&](bool silence) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const auto datagram = receive(manager.get(), 1s);
      if (!datagram) continue;
      const std::string status(datagram->begin(), datagram->end());
      if (status.ends_with("; nothing answers at " + at) == silence) return true;
    }
    return false;
  };

  // Unanswered: two seconds are enough to meet the refusal.
  const auto pingUnanswered = [&] {
    return inNamespace({"ping", "-6", "-n", "-c", "3", "-i", "0.2", "-w", "2", "fd00::1"}).status;
  };
  EXPECT_NE(pingUnanswered(), 0);
  ASSERT_TRUE(host.waitForLog(silent, 5s)) << host.log();
  EXPECT_TRUE(statusSays(true)) << host.log();

  ASSERT_EQ(startEcho(port), port);
  EXPECT_EQ(ping(3).status, 0) << host.log();
  ASSERT_TRUE(host.waitForLog(again, 5s)) << host.log();
  EXPECT_TRUE(statusSays(false)) << host.log();

  processes_.back()->signal(SIGTERM);
  EXPECT_EQ(processes_.back()->waitExit(kExitTimeout), 0);
  EXPECT_NE(pingUnanswered(), 0);
  const auto deadline = Clock::now() + 5s;
  while (occurrences(host.log(), silent) < 2 && Clock::now() < deadline) {
    host.waitForLog("never", 100ms);
  }
  EXPECT_EQ(occurrences(host.log(), silent), 2u) << host.log();
  EXPECT_EQ(occurrences(host.log(), again), 1u) << host.log();
}

}  // namespace
