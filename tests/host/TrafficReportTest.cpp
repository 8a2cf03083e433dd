#include "hosts/linux/TrafficReport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using linuxhost::TrafficTotals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(TrafficReport, StatusLine) {
  const struct {
    const char* name;
    TrafficTotals earlier, now;
    double seconds;
    std::string line;
  } cases[] = {
      {"nothing yet",
       {},
       {},
       1.0,
       "tun0: up 0 pkt/s (0 B/s), down 0 pkt/s (0 B/s); 0 pkt (0 B) up, 0 pkt (0 B) down since "
       "start; 0 refused"},
      {"one each way",
       {},
       {1, 84, 1, 84, 1, 0},
       1.0,
       "tun0: up 1 pkt/s (84 B/s), down 1 pkt/s (84 B/s); 1 pkt (84 B) up, 1 pkt (84 B) down since "
       "start; 1 refused"},
      {"rates over the interval, not since the start",
       {10'000, 14'000'000, 9'000, 12'000'000, 3, 0},
       {11'204, 15'400'000, 9'987, 13'100'000, 3, 0},
       1.0,
       "tun0: up 1,204 pkt/s (1.4 MB/s), down 987 pkt/s (1.1 MB/s); 11,204 pkt (15.4 MB) up, "
       "9,987 pkt (13.1 MB) down since start; 3 refused"},
      {"an interval longer than a second; held packets shown",
       {0, 0, 0, 0, 0, 0},
       {3'000, 2'999'000, 1'000, 999'400, 0, 7},
       2.0,
       "tun0: up 1,500 pkt/s (1.5 MB/s), down 500 pkt/s (499.7 kB/s); 3,000 pkt (3.0 MB) up, "
       "1,000 pkt (999.4 kB) down since start; 0 refused, 7 held"},
      {"bytes up to 999, kilobytes from 1,000",
       {},
       {1, 999, 1, 1'000, 0, 0},
       1.0,
       "tun0: up 1 pkt/s (999 B/s), down 1 pkt/s (1.0 kB/s); 1 pkt (999 B) up, 1 pkt (1.0 kB) "
       "down since start; 0 refused"},
      {"idle after traffic: rates fall to zero",
       {5, 500, 5, 500, 0, 0},
       {5, 500, 5, 500, 0, 0},
       1.0,
       "tun0: up 0 pkt/s (0 B/s), down 0 pkt/s (0 B/s); 5 pkt (500 B) up, 5 pkt (500 B) down since "
       "start; 0 refused"},
      {"large counts",
       {},
       {1'234'567'890'123, 999'950'000'000, kMax, kMax, 1'000'000, 0},
       0,  // no interval: no rate
       "tun0: up 0 pkt/s (0 B/s), down 0 pkt/s (0 B/s); 1,234,567,890,123 pkt (1.0 TB) up, "
       "18,446,744,073,709,551,615 pkt (18.4 EB) down since start; 1,000,000 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linuxhost::trafficStatus("tun0", c.now, c.earlier, c.seconds), c.line);
  }
}

// What a companion author can mend is told apart, and so is a companion that does not answer.
TEST(TrafficReport, RefusalsACompanionCausesAndItsSilence) {
  const TrafficTotals totals{3, 300, 0, 0, 5, 0, 2, 1};
  EXPECT_EQ(linuxhost::trafficStatus("tun0", totals, {}, 1.0, "nothing answers at 127.0.0.1:5555"),
            "tun0: up 3 pkt/s (300 B/s), down 0 pkt/s (0 B/s); 3 pkt (300 B) up, 0 pkt (0 B) down "
            "since start; 5 refused (2 empty, 1 cut short); nothing answers at 127.0.0.1:5555");
  EXPECT_EQ(linuxhost::trafficSummary(totals),
            "relayed 3 packets (300 bytes) up, 0 packets (0 bytes) down; 5 refused (2 empty, 1 cut "
            "short), 0 held");
  EXPECT_EQ(linuxhost::trafficSummary({0, 0, 0, 0, 1'000, 0, 0, 1'000}),
            "relayed 0 packets (0 bytes) up, 0 packets (0 bytes) down; 1,000 refused (1,000 cut "
            "short), 0 held");
}

TEST(TrafficReport, SummaryLine) {
  const struct {
    TrafficTotals totals;
    std::string line;
  } cases[] = {
      {{}, "relayed 0 packets (0 bytes) up, 0 packets (0 bytes) down; 0 refused, 0 held"},
      {{1, 1, 1, 1, 1, 1},
       "relayed 1 packet (1 byte) up, 1 packet (1 byte) down; 1 refused, 1 held"},
      {{12'345, 15'234'567, 9'876, 11'012'345, 3, 1'000},
       "relayed 12,345 packets (15,234,567 bytes) up, 9,876 packets (11,012,345 bytes) down; "
       "3 refused, 1,000 held"},
      {{kMax, kMax, 0, 0, 0, 0},
       "relayed 18,446,744,073,709,551,615 packets (18,446,744,073,709,551,615 bytes) up, "
       "0 packets (0 bytes) down; 0 refused, 0 held"},
  };
  for (const auto& c : cases) EXPECT_EQ(linuxhost::trafficSummary(c.totals), c.line);
}

}  // namespace
