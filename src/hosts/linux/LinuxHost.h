// The Linux host: a TUN interface configured through rtnetlink, and its packet flow.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "hosts/linux/NetworkSettings.h"
#include "hosts/linux/TunDevice.h"
#include "hosts/linux/TunPacketFlow.h"
#include "platform/NetworkExtension.h"

namespace linuxhost {

class LinuxHost final : public platform::NEProviderHost {
 public:
  explicit LinuxHost(TunDevice device, TunPacketFlow::Reports flowReports = {});

  // Applies the settings on a global queue and completes there, once.
  void setTunnelNetworkSettings(
      std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> settings,
      platform::ErrorHandler completionHandler) override;
  std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() override { return flow_; }

  const std::string& interfaceName() const { return name_; }
  // 0, or the errno that kept the packet flow from starting.
  int startError() const { return flow_->startError(); }
  // Stops the packet flow's reader; see TunPacketFlow::shutdown.
  void shutdown() { flow_->shutdown(); }

  // Gives the interface back as it was found: removes the addresses and
  // routes the settings added, restores the MTU and link state they changed.
  // For the host's teardown: settings that come later are refused. A second
  // call, or an interface that is already gone, does nothing. Failures are
  // reported on standard error.
  void restoreInterface();

 private:
  // Shared with the settings work on a global queue, which must not keep the
  // host alive. The mutex keeps applying and restoring apart; it is held over
  // netlink requests only, never over a completion handler.
  struct Applied {
    std::mutex mutex;
    InterfaceChanges changes;
    bool restored = false;
  };

  const std::string name_;
  const unsigned ifindex_;
  const std::shared_ptr<TunPacketFlow> flow_;
  const std::shared_ptr<Applied> applied_ = std::make_shared<Applied>();
};

}  // namespace linuxhost
