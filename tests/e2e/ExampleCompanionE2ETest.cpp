// The Python example companion (examples/echo.py), written from the companion
// author's guide alone, carries pings through a real tunnel.
#include <signal.h>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

int answered(const std::string& log) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex("(\\d+) echo requests answered"))) return -1;
  return std::stoi(match[1]);
}

TEST_F(TunnelE2E, PythonExampleCompanionAnswersPingsUpToTheMtu) {
  Process& echo = start("echo-py", {TUNNEL_PYTHON, TUNNEL_EXAMPLE_ECHO_PY, "--port", "0"});
  ASSERT_TRUE(echo.waitForLog("listening on", kStartTimeout)) << echo.log();
  std::smatch match;
  const std::string listening = echo.log();
  ASSERT_TRUE(
      std::regex_search(listening, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
      << listening;
  Process& host = startTunnel(std::stoi(match[1]));

  const auto small = ping(3);
  EXPECT_EQ(small.status, 0) << small.output << host.log() << echo.log();
  EXPECT_GE(pingReplies(small.output), 3) << small.output;
  // The largest echo the MTU lets through: the request and its reply fill the MTU exactly.
  const std::string payload = std::to_string(kMtu - 40 - 8);
  const auto large = inNamespace({"ping", "-6", "-n", "-M", "do", "-s", payload, "-c", "2", "-i",
                                  "0.2", "-W", "1", "-w", "10", "fd00::1"});
  EXPECT_EQ(large.status, 0) << large.output << host.log() << echo.log();
  EXPECT_GE(pingReplies(large.output), 2) << large.output;

  host.signal(SIGTERM);
  EXPECT_EQ(host.waitExit(kExitTimeout), 0) << host.log();
  echo.signal(SIGTERM);
  EXPECT_EQ(echo.waitExit(kExitTimeout), 0) << echo.log();
  EXPECT_GE(answered(echo.log()), pingReplies(small.output) + pingReplies(large.output))
      << echo.log();
}

}  // namespace
