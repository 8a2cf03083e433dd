// tunnel-host while it runs: the order of its own lines.
#include <signal.h>

#include <functional>
#include <thread>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = e2e::Clock::now() + timeout;
  while (!condition()) {
    if (e2e::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TunnelE2E, SleepAndWakeLinesFollowTheSignalsOrder) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  Process& host = startTunnel(port);
  constexpr std::size_t kRounds = 10;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    host.signal(SIGUSR1);
    host.signal(SIGUSR2);
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::string log = host.log();
          return occurrences(log, "tunnel-host: asleep") >= round &&
                 occurrences(log, "tunnel-host: woken") >= round;
        },
        5s))
        << host.log();
  }
  std::vector<std::string> lines;
  const std::string log = host.log();
  static const std::regex sleepOrWake("tunnel-host: (asleep|woken)\\n");
  for (std::sregex_iterator it(log.begin(), log.end(), sleepOrWake), end; it != end; ++it) {
    lines.push_back((*it)[1]);
  }
  ASSERT_EQ(lines.size(), 2 * kRounds) << log;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], i % 2 == 0 ? "asleep" : "woken") << "line " << i << "\n" << log;
  }
}

}  // namespace
