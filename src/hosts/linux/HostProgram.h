// tunnel-host's lifecycle once the interface is open: the main thread starts
// the provider, then waits on a signalfd and on a mailbox through which the
// provider's completions (which run on other threads) report back, until the
// tunnel has stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosts/linux/CompanionLink.h"
#include "hosts/linux/LinuxHost.h"
#include "hosts/linux/ServiceNotifier.h"
#include "hosts/linux/TrafficReport.h"
#include "hosts/linux/TunPacketFlow.h"
#include "platform/NSError.h"
#include "platform/Object.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace linuxhost {

// Something reported to the main thread: a completion, a wake done, or the
// packet flow's loss of the interface.
struct Event {
  enum class Kind { StartCompleted, StopCompleted, SleepCompleted, Woken, InterfaceLost } kind;
  platform::NSErrorRef error;
  std::string cause{};  // why the interface was lost
};

// Completions may run on any thread, or synchronously inside the entry point;
// posting never blocks on the main thread and holds no lock while waking it.
class Mailbox {
 public:
  Mailbox();
  bool valid() const { return static_cast<bool>(wake_); }
  int error() const { return error_; }
  int descriptor() const { return wake_.get(); }

  void post(Event event);
  std::deque<Event> take();

 private:
  platform::UniqueFd wake_;
  int error_;
  std::mutex mutex_;
  std::deque<Event> events_;
};

class HostProgram {
 public:
  HostProgram(platform::UniqueFd signals, std::shared_ptr<LinuxHost> host,
              std::shared_ptr<Mailbox> mailbox, std::shared_ptr<PacketRefusals> refusals,
              std::shared_ptr<RelayedTraffic> traffic, ServiceNotifier& notifier,
              std::uint16_t relayPort = 0, std::shared_ptr<CompanionLink> companion = nullptr);
  ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // Starts the tunnel and serves it until it has stopped; the exit status.
  int run(std::optional<platform::NSDictionary> options);
  // Called once, on the main thread, when the tunnel has started.
  void whenReady(std::function<void()> ready) { ready_ = std::move(ready); }

 private:
  int loop();
  int pollTimeout() const;
  void tick();
  void reportRefusals(double seconds);
  void reportCompanion();
  std::string companionNote() const;
  void refreshStatus(double seconds);
  TrafficTotals totals() const;
  void summarize();
  std::optional<int> onSignal();
  void beginStop();
  void requestStop();
  std::optional<int> onEvent(const Event& event);
  int finishStop();

  platform::UniqueFd signals_;
  std::shared_ptr<LinuxHost> host_;
  std::shared_ptr<tunnel::PacketTunnelProvider> provider_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<PacketRefusals> refusals_;
  std::shared_ptr<RelayedTraffic> traffic_;
  ServiceNotifier& notifier_;
  std::chrono::steady_clock::time_point lastTick_ = std::chrono::steady_clock::now();
  std::uint64_t refusedSinceStart_ = 0;
  std::uint64_t emptySinceStart_ = 0;
  std::uint64_t cutSinceStart_ = 0;
  std::shared_ptr<CompanionLink> companion_;
  std::function<void()> ready_;
  std::string companionAddress_;    // "127.0.0.1:PORT"
  bool statusSilent_ = false;       // the last status line sent says nothing answers
  TrafficTotals lastTotals_{};      // at the last tick
  std::uint64_t upAtLastLook_ = 0;  // packets up when the companion was last looked at
  bool statusQuiet_ = true;         // the last status line sent shows no traffic
  bool summarized_ = false;
  bool started_ = false;
  bool startFailed_ = false;
  bool stopRequested_ = false;
  bool stopping_ = false;
  bool interfaceLost_ = false;
  std::optional<std::chrono::steady_clock::time_point> stopDeadline_;
};

}  // namespace linuxhost
