#include "hosts/linux/LinuxHost.h"

#include <cerrno>
#include <variant>

#include "hosts/linux/HostLog.h"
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
              name = name_, ifindex = ifindex_, applied = applied_] {
        platform::NSErrorRef error;
        // No settings at all leaves the interface as it is.
        if (settings) {
          auto plan = planSettings(*settings);
          if (auto* refused = std::get_if<platform::NSErrorRef>(&plan)) {
            error = *refused;
          } else {
            std::lock_guard lock(applied->mutex);
            // A restore that ran first gave the interface back for good.
            error =
                applied->restored
                    ? hostError(ECANCELED, "applying settings to " + name +
                                               ": the interface has been given back")
                    : applySettings(std::get<SettingsPlan>(plan), ifindex, name, applied->changes);
          }
        }
        completion(error);
      });
}

void LinuxHost::restoreInterface() {
  platform::NSErrorRef error;
  {
    std::lock_guard lock(applied_->mutex);
    applied_->restored = true;
    error = undoChanges(applied_->changes, ifindex_, name_);
  }
  if (error) hostLine("restoring " + name_ + ": " + error->localizedDescription());
}

}  // namespace linuxhost
