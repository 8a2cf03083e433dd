#include "hosts/linux/LinuxHost.h"

#include <variant>

#include "hosts/linux/NetworkSettings.h"
#include "platform/Dispatch.h"

namespace linuxhost {

LinuxHost::LinuxHost(TunDevice device, TunPacketFlow::Reports flowReports)
    : name_(std::move(device.name)),
      ifindex_(device.ifindex),
      flow_(std::make_shared<TunPacketFlow>(std::move(device.fd), std::move(flowReports))) {}

void LinuxHost::setTunnelNetworkSettings(
    std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> settings,
    platform::ErrorHandler completionHandler) {
  if (!completionHandler) completionHandler = [](const platform::NSErrorRef&) {};
  // Captures values only, never the host: nothing here keeps the host alive.
  platform::dispatch::globalQueue(platform::dispatch::QoS::UserInitiated)
      .async([settings = std::move(settings), completion = std::move(completionHandler),
              name = name_, ifindex = ifindex_] {
        platform::NSErrorRef error;
        // No settings at all leaves the interface as it is.
        if (settings) {
          auto plan = planSettings(*settings);
          if (auto* refused = std::get_if<platform::NSErrorRef>(&plan)) {
            error = *refused;
          } else {
            error = applySettings(std::get<SettingsPlan>(plan), ifindex, name);
          }
        }
        completion(error);
      });
}

}  // namespace linuxhost
