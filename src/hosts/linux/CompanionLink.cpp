#include "hosts/linux/CompanionLink.h"

#include <cerrno>

#include "platform/SystemError.h"

namespace linuxhost {

CompanionLink::CompanionLink() : refusedText_(": " + platform::systemErrorText(ECONNREFUSED)) {}

void CompanionLink::observe(std::string_view message) noexcept {
  if (!message.ends_with(refusedText_)) return;
  if (message.starts_with("[TUN->UDP] send error") ||
      message.starts_with("[UDP->TUN] recv error")) {
    refused();
  }
}

void CompanionLink::look(bool sentSinceLastLook) noexcept {
  const bool refused = refusedSinceLook_.exchange(false, std::memory_order_relaxed);
  // A refusal comes within a round trip of the send that provokes it, so a
  // whole look after the packets nothing can be on its way any more.
  if (sentBeforeLastLook_ && !refusedBeforeLastLook_ && !refused) answered();
  sentBeforeLastLook_ = sentSinceLastLook;
  refusedBeforeLastLook_ = refused;
}

std::vector<CompanionLink::Change> CompanionLink::changes() {
  const std::uint64_t silences = silences_.exchange(0, std::memory_order_relaxed);
  const std::uint64_t answers = answers_.exchange(0, std::memory_order_relaxed);
  std::vector<Change> out;
  if (!reportedSilent_ && silences > 0) {
    out.push_back(Change::FellSilent);
    reportedSilent_ = true;
  }
  if (reportedSilent_ && answers > 0) {
    out.push_back(Change::AnswersAgain);
    reportedSilent_ = false;
  }
  // Silent once more after it answered.
  if (!reportedSilent_ && silent_.load()) {
    out.push_back(Change::FellSilent);
    reportedSilent_ = true;
  }
  return out;
}

}  // namespace linuxhost
