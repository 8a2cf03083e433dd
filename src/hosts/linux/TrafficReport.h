// What tunnel-host says about the traffic it relayed: the service manager's
// status line while it runs, and one line at exit. "Up" is read from the
// interface and handed to the provider, "down" written to the interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace linuxhost {

// Counts since the start.
struct TrafficTotals {
  std::uint64_t upPackets = 0;
  std::uint64_t upBytes = 0;
  std::uint64_t downPackets = 0;
  std::uint64_t downBytes = 0;
  std::uint64_t refused = 0;
  std::uint64_t held = 0;  // dropped while the companion guard held traffic
  // Of the refused: empty datagrams, and datagrams cut short (their IPv6 length says more).
  std::uint64_t empty = 0;
  std::uint64_t cut = 0;

  bool operator==(const TrafficTotals&) const = default;
};

// "1,234,567": decimal digits in groups of three.
std::string groupedDigits(std::uint64_t value);

// "512 B", "1.4 MB", "12.0 GB" (powers of 1000).
std::string byteSize(std::uint64_t bytes);

// e.g. "tun0: up 1,204 pkt/s (1.4 MB/s), down 987 pkt/s (1.1 MB/s); 12,345 pkt
// (15.2 MB) up, 9,876 pkt (11.0 MB) down since start; 3 refused (1 empty)". The
// rates are the change from `earlier` over `seconds`; held packets only when
// there are some; `note` ("nothing answers at ...") last, when given.
std::string trafficStatus(std::string_view interface, const TrafficTotals& now,
                          const TrafficTotals& earlier, double seconds, std::string_view note = {});

// e.g. "relayed 12,345 packets (15,234,567 bytes) up, 9,876 packets
// (11,012,345 bytes) down; 3 refused (2 empty, 1 cut short), 0 held": exact
// counts, for the log.
std::string trafficSummary(const TrafficTotals& totals);

}  // namespace linuxhost
