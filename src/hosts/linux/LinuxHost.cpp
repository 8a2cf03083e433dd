#include "hosts/linux/LinuxHost.h"

#include <linux/if_tun.h>
#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <variant>

#include "hosts/linux/HostLog.h"
#include "hosts/linux/NetworkSettings.h"
#include "hosts/linux/Rtnetlink.h"
#include "platform/Dispatch.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

using LostReport = std::function<void(const std::string& cause)>;

// The flow and the watch may each find the tunnel unable to carry anything;
// whoever is told hears it once.
LostReport onceOnly(LostReport report) {
  auto reported = std::make_shared<std::atomic<bool>>(false);
  return [report = std::move(report), reported](const std::string& cause) {
    if (!reported->exchange(true) && report) report(cause);
  };
}

TunPacketFlow::Reports withOnceOnlyLoss(TunPacketFlow::Reports reports, LostReport& lost) {
  lost = onceOnly(std::move(reports.interfaceLost));
  reports.interfaceLost = lost;
  return reports;
}

// What the link is now; the watch starts from it.
std::variant<bool, int> linkIsUp(unsigned ifindex, const std::string& name) {
  Rtnetlink netlink;
  if (auto error = netlink.connect()) return static_cast<int>(error->code());
  auto read = readLink(netlink, ifindex, name);
  if (auto* error = std::get_if<platform::NSErrorRef>(&read))
    return static_cast<int>((*error)->code());
  return (std::get<LinkState>(read).flags & IFF_UP) != 0;
}

bool isGone(unsigned ifindex, const std::string& name) {
  Rtnetlink netlink;
  if (netlink.connect()) return false;
  auto read = readLink(netlink, ifindex, name);
  const auto* error = std::get_if<platform::NSErrorRef>(&read);
  return error && (*error)->code() == ENODEV;
}

}  // namespace

LinuxHost::LinuxHost(TunDevice device, TunPacketFlow::Reports flowReports)
    : name_(std::move(device.name)),
      ifindex_(device.ifindex),
      found_(device.found),
      flow_(std::make_shared<TunPacketFlow>(std::move(device.fd),
                                            withOnceOnlyLoss(std::move(flowReports), lost_))),
      watch_(ifindex_) {
  if (watch_.startError() != 0) return;
  const auto up = linkIsUp(ifindex_, name_);
  if (const int* error = std::get_if<int>(&up)) {
    watchError_ = *error;
    return;
  }
  // Values only, never the host: the thread must not keep it alive.
  watch_.start([applied = applied_, name = name_, ifindex = ifindex_, lost = lost_,
                decision = LinkDecision(std::get<bool>(up)),
                done = false](std::vector<InterfaceEvent> events) mutable {
    using Action = LinkDecision::Action;
    const std::string downLine =
        name + " is down; its settings will be applied again when it comes back up";
    std::vector<std::string> lines;
    std::string cause;
    for (const auto& event : events) {
      if (done) break;
      // A deleted link goes down first; the packet flow says it is lost.
      if (event.kind == InterfaceEvent::Kind::Gone) {
        std::erase(lines, downLine);
        done = true;
        break;
      }
      std::lock_guard lock(applied->mutex);
      const SettingsPlan* plan = applied->restored || !applied->plan ? nullptr : &*applied->plan;
      const auto decided = decision.onEvent(event, plan);
      if (decided.action == Action::ReportDown) {
        if (isGone(ifindex, name)) {
          done = true;
        } else {
          lines.push_back(downLine);
        }
      } else if (decided.action != Action::None) {
        auto result = applySettingsAgain(*plan, ifindex, name, applied->changes);
        if (auto* error = std::get_if<platform::NSErrorRef>(&result)) {
          done = true;
          if ((*error)->code() != ENODEV) {
            cause = "its settings could not be applied again: " + (*error)->localizedDescription();
          }
        } else if (std::get<AppliedAgain>(result) == AppliedAgain::LinkDown) {
          if (decision.foundDown() == Action::ReportDown) lines.push_back(downLine);
        } else {
          decision.applied();
          const bool changed = std::get<AppliedAgain>(result) == AppliedAgain::Applied;
          if (decided.action == Action::ApplyAfterUp) {
            lines.push_back(name + " is up again; settings applied again");
          } else if (changed && decided.action == Action::ApplyAfterRemoval) {
            lines.push_back(name + " lost " + decided.removed + "; settings applied again");
          } else if (changed) {
            lines.push_back(name + " lost some of its settings; settings applied again");
          }
        }
      }
    }
    for (const auto& line : lines) hostLine(line);
    if (!cause.empty()) lost(cause);
  });
}

int LinuxHost::startError() const {
  if (const int error = flow_->startError(); error != 0) return error;
  if (const int error = watch_.startError(); error != 0) return error;
  return watchError_;
}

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
            if (!error) applied->plan = std::get<SettingsPlan>(std::move(plan));
          }
        }
        completion(error);
      });
}

void LinuxHost::restoreInterface() {
  // Before anything is undone: our own link going down is not to be mended.
  watch_.stop();
  platform::NSErrorRef error;
  {
    std::lock_guard lock(applied_->mutex);
    if (applied_->restored) return;
    applied_->restored = true;
    error = undoChanges(applied_->changes, ifindex_, name_);
  }
  if (error) hostLine("restoring " + name_ + ": " + error->localizedDescription());
  if (found_) restoreDevice();
}

void LinuxHost::restoreDevice() {
  Rtnetlink netlink;
  if (auto error = netlink.connect()) {
    hostLine("restoring " + name_ + ": " + error->localizedDescription());
    return;
  }
  if (found_->flags != IFF_TUN) {
    if (const int error = flow_->releaseInterface(); error != 0) {
      hostLine("restoring the TUN flags of " + name_ +
               ": letting go of it: " + platform::systemErrorText(error));
      return;
    }
    // Attaching by name to an interface that is gone would make a new one.
    if (isGone(ifindex_, name_)) return;
    // A write that was under way when the flow let go holds the interface a
    // moment longer.
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
      error = reattachTunDevice(name_, found_->flags);
      if (error != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (error != 0) {
      hostLine("restoring the TUN flags of " + name_ + ": " + platform::systemErrorText(error));
    }
  }
  // Set by the kernel when the link first came up with a carrier (our
  // descriptor gave it one), so restored last.
  if (!found_->addrGenMode) return;
  auto read = readLink(netlink, ifindex_, name_);
  const auto* link = std::get_if<LinkState>(&read);
  if (!link || !link->addrGenMode || *link->addrGenMode == *found_->addrGenMode) return;
  if (auto error = setAddrGenMode(netlink, ifindex_, *found_->addrGenMode,
                                  "restoring the address generation mode of " + name_)) {
    hostLine(error->localizedDescription());
  }
}

}  // namespace linuxhost
