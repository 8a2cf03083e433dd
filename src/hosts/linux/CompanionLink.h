// Whether the companion answers: it falls silent at the first refused send or
// receive (the relay's own log lines say so), and answers again with the
// first datagram it sends. The packet paths only flip a flag; the main thread
// turns the changes into lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/LogWriter.h"

namespace linuxhost {

class CompanionLink final : public platform::LogObserver {
 public:
  CompanionLink();

  // A datagram came from the companion.
  void answered() noexcept {
    if (silent_.load(std::memory_order_relaxed) && silent_.exchange(false)) {
      answers_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A refused send or receive.
  void refused() noexcept {
    refusedSinceLook_.store(true, std::memory_order_relaxed);
    if (!silent_.exchange(true)) silences_.fetch_add(1, std::memory_order_relaxed);
  }
  // Called once per look, before changes(), with whether packets went to the
  // companion since the last look. A companion that only receives never
  // sends, but a listener provokes no refusal: packets sent a whole look ago
  // and none refused since tell that one listens.
  void look(bool sentSinceLastLook) noexcept;
  // Calls refused() for the relay's lines of a refused send or receive.
  void observe(std::string_view message) noexcept override;

  enum class Change { FellSilent, AnswersAgain };
  // What changed since the last call, in order, with flaps in between
  // folded. For one thread (the main thread) only.
  std::vector<Change> changes();
  // As the last changes() told it.
  bool silent() const { return reportedSilent_; }

 private:
  const std::string refusedText_;  // ": Connection refused", made once
  std::atomic<bool> silent_{false};
  std::atomic<std::uint64_t> silences_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<bool> refusedSinceLook_{false};
  bool reportedSilent_ = false;
  bool sentBeforeLastLook_ = false;  // main thread only, like the two below
  bool refusedBeforeLastLook_ = false;
};

}  // namespace linuxhost
