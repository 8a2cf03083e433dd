// tunnel-host under a low limit on open descriptors, and with options nested
// too deep: it refuses with the reason and leaves nothing behind, never dies
// by a signal.
#include <signal.h>

#include <optional>
#include <string>

#include "TunnelFixture.h"

namespace {

using namespace e2e;

class LimitsE2E : public TunnelE2E {
 protected:
  // The links in the namespace other than lo, one line each.
  std::string linksOtherThanLo() {
    const auto result = inNamespace({"ip", "-o", "link", "show"});
    EXPECT_EQ(result.status, 0) << result.output;
    std::string links;
    std::size_t start = 0;
    while (start < result.output.size()) {
      const std::size_t end = result.output.find('\n', start);
      const std::string line = result.output.substr(start, end - start);
      if (!line.empty() && line.find(": lo:") == std::string::npos) links += line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return links;
  }
};

// Every limit either ends in exit 1 naming the cause, or (high enough) runs
// normally. Below the few descriptors the dynamic loader needs, the program
// never runs: the loader itself refuses with status 127 and errno 24.
TEST_F(LimitsE2E, EveryDescriptorLimitEndsInTheCauseOrANormalRun) {
  int port = 0;
  auto companion = boundCompanionSocket(port);
  bool refusedByHost = false;
  bool ranNormally = false;
  for (int limit = 0; limit <= 40; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    const std::string nofile = std::to_string(limit);
    Process& host =
        start("host-" + nofile, {"prlimit", "--nofile=" + nofile + ":" + nofile, TUNNEL_HOST_BIN,
                                 "--address", "fd00::2", "--prefix-length", "64", "--mtu",
                                 std::to_string(kMtu), "--port", std::to_string(port)});
    // Whichever comes first: the exit, or a normal start.
    std::optional<int> status;
    bool started = false;
    for (const auto deadline = Clock::now() + kStartTimeout; Clock::now() < deadline;) {
      status = host.waitExit(50ms);
      started = !status && host.log().find("tunnel-host: tunnel started") != std::string::npos;
      if (status || started) break;
    }
    ASSERT_TRUE(status || started) << "neither exited nor started\n" << host.log();
    if (started) {
      host.signal(SIGTERM);
      status = host.waitExit(kExitTimeout);
      ASSERT_EQ(status, 0) << host.log();
      ranNormally = true;
    } else if (*status == 127) {
      EXPECT_FALSE(refusedByHost || ranNormally) << host.log();
      EXPECT_NE(host.log().find("error while loading shared libraries"), std::string::npos)
          << host.log();
      EXPECT_NE(host.log().find("Error 24"), std::string::npos) << host.log();
    } else {
      EXPECT_FALSE(ranNormally) << "a higher limit failed after a lower one ran\n" << host.log();
      EXPECT_EQ(*status, 1) << host.log();
      EXPECT_NE(host.log().find("Too many open files"), std::string::npos) << host.log();
      refusedByHost = true;
    }
    EXPECT_EQ(linksOtherThanLo(), "");
  }
  EXPECT_TRUE(refusedByHost);
  EXPECT_TRUE(ranNormally);
}

TEST_F(LimitsE2E, OptionsNestedTooDeepAreAUsageError) {
  const std::string deep = R"({"a":)" + std::string(65000, '[') + std::string(65000, ']') + "}";
  Process& host = startHost({"--options", deep});
  ASSERT_EQ(host.waitExit(kExitTimeout), 2) << host.log();
  EXPECT_NE(host.log().find("--options: nested deeper than 64"), std::string::npos) << host.log();
  EXPECT_EQ(linksOtherThanLo(), "");
}

}  // namespace
