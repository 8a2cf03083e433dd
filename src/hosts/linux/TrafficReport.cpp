#include "hosts/linux/TrafficReport.h"

#include <cmath>
#include <cstdio>
#include <iterator>

namespace linuxhost {

namespace {

std::uint64_t perSecond(std::uint64_t now, std::uint64_t earlier, double seconds) {
  // A counter never goes back; a smaller value is taken as no change.
  if (now <= earlier || !(seconds > 0)) return 0;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(now - earlier) / seconds));
}

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return groupedDigits(count) + " " + (count == 1 ? one : many);
}

// "3 refused", "3 refused (2 empty, 1 cut short)": the causes a companion author can mend.
std::string refusedText(const TrafficTotals& totals) {
  std::string causes;
  for (const auto& [count, cause] :
       {std::pair{totals.empty, " empty"}, std::pair{totals.cut, " cut short"}}) {
    if (count == 0) continue;
    causes += (causes.empty() ? " (" : ", ") + groupedDigits(count) + cause;
  }
  return groupedDigits(totals.refused) + " refused" + (causes.empty() ? "" : causes + ")");
}

}  // namespace

std::string groupedDigits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (auto at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

std::string byteSize(std::uint64_t count) {
  if (count < 1000) return std::to_string(count) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  double bytes = static_cast<double>(count) / 1000;
  // 999.96 kB would print as 1000.0 kB.
  while (bytes >= 999.95 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string trafficStatus(std::string_view interface, const TrafficTotals& now,
                          const TrafficTotals& earlier, double seconds, std::string_view note) {
  const auto rate = [&](std::uint64_t packets, std::uint64_t packetsBefore, std::uint64_t bytes,
                        std::uint64_t bytesBefore) {
    return groupedDigits(perSecond(packets, packetsBefore, seconds)) + " pkt/s (" +
           byteSize(perSecond(bytes, bytesBefore, seconds)) + "/s)";
  };
  std::string line(interface);
  line += ": up " + rate(now.upPackets, earlier.upPackets, now.upBytes, earlier.upBytes);
  line += ", down " + rate(now.downPackets, earlier.downPackets, now.downBytes, earlier.downBytes);
  line += "; " + groupedDigits(now.upPackets) + " pkt (" + byteSize(now.upBytes) + ") up, " +
          groupedDigits(now.downPackets) + " pkt (" + byteSize(now.downBytes) +
          ") down since start; " + refusedText(now);
  if (now.held != 0) line += ", " + groupedDigits(now.held) + " held";
  if (!note.empty()) line.append("; ").append(note);
  return line;
}

std::string trafficSummary(const TrafficTotals& totals) {
  return "relayed " + counted(totals.upPackets, "packet", "packets") + " (" +
         counted(totals.upBytes, "byte", "bytes") + ") up, " +
         counted(totals.downPackets, "packet", "packets") + " (" +
         counted(totals.downBytes, "byte", "bytes") + ") down; " + refusedText(totals) + ", " +
         groupedDigits(totals.held) + " held";
}

}  // namespace linuxhost
