// The Linux host: a TUN interface configured through rtnetlink, and its packet flow.
#pragma once

#include <memory>
#include <string>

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
  // Stops the packet flow's reader; see TunPacketFlow::shutdown.
  void shutdown() { flow_->shutdown(); }

 private:
  const std::string name_;
  const unsigned ifindex_;
  const std::shared_ptr<TunPacketFlow> flow_;
};

}  // namespace linuxhost
