// The Linux host: a TUN interface configured through rtnetlink, and its packet flow.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosts/linux/LinkWatch.h"
#include "hosts/linux/NetworkSettings.h"
#include "hosts/linux/TunDevice.h"
#include "hosts/linux/TunPacketFlow.h"
#include "platform/NetworkExtension.h"

namespace linuxhost {

class LinuxHost final : public platform::NEProviderHost {
 public:
  // The flow's interfaceLost report is also how the host says that the
  // settings could not be applied again after the link came back; it is made
  // at most once, whichever comes first.
  explicit LinuxHost(TunDevice device, TunPacketFlow::Reports flowReports = {});

  // Applies the settings on a global queue and completes there, once.
  void setTunnelNetworkSettings(
      std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> settings,
      platform::ErrorHandler completionHandler) override;
  std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() override { return flow_; }

  // Its name now: the interface is followed by its index through renames.
  std::string interfaceName() const { return applied_->currentName(); }
  // 0, or the errno that kept the packet flow or the watch on the link from
  // starting.
  int startError() const;
  // Stops the packet flow's reader; see TunPacketFlow::shutdown.
  void shutdown() { flow_->shutdown(); }

  // Gives the interface back as it was found: stops watching the link,
  // removes the addresses and routes the settings added, restores the MTU
  // and link state they changed and the addresses the kernel dropped with
  // the link. An interface that was there before (a persistent one) also
  // gets back its TUN flags and IPv6 address generation mode, which opening
  // it changed; for that the packet flow lets go of it first. The interface
  // is found by its index, so a renamed one is given back under its new name,
  // and one that is no longer there is said.
  // For the host's teardown: settings that come later are refused. A second
  // call does nothing; an interface already gone needs nothing (for a
  // persistent one, that is said). Failures are
  // reported on standard error.
  void restoreInterface();

 private:
  // Shared with the settings work on a global queue and with the watch's
  // thread, neither of which may keep the host alive. The mutex keeps
  // applying, applying again and restoring apart; it is held over netlink
  // requests only, never over a completion handler or a report.
  struct Applied {
    explicit Applied(std::string name_) : name(std::move(name_)) {}
    std::string currentName() const {
      std::lock_guard lock(nameMutex);
      return name;
    }
    void rename(std::string now) {
      std::lock_guard lock(nameMutex);
      name = std::move(now);
    }

    std::mutex mutex;
    InterfaceChanges changes;
    std::optional<SettingsPlan> plan;  // the settings in effect
    bool restored = false;

   private:
    mutable std::mutex nameMutex;  // apart: reading the name never waits for netlink
    std::string name;
  };

  using LostReport = std::function<void(const std::string& cause)>;

  void restoreDevice(const std::string& name);

  LostReport lost_;  // before the flow, which reports through it
  const unsigned ifindex_;
  const std::optional<FoundTunDevice> found_;
  const std::shared_ptr<TunPacketFlow> flow_;
  const std::shared_ptr<Applied> applied_;
  LinkWatch watch_;
  int watchError_ = 0;
};

}  // namespace linuxhost
