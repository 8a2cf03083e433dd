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

// The interface's name now, looked up by its index: `known` when that cannot
// be read, nullopt when no interface of this namespace has the index.
std::optional<std::string> nameNow(unsigned ifindex, const std::string& known) {
  Rtnetlink netlink;
  if (netlink.connect()) return known;
  auto read = readLink(netlink, ifindex, known);
  if (const auto* error = std::get_if<platform::NSErrorRef>(&read)) {
    if ((*error)->code() == ENODEV) return std::nullopt;
    return known;
  }
  const auto& name = std::get<LinkState>(read).name;
  return name.empty() ? known : name;
}

}  // namespace

LinuxHost::LinuxHost(TunDevice device, TunPacketFlow::Reports flowReports)
    : ifindex_(device.ifindex),
      found_(device.found),
      flow_(std::make_shared<TunPacketFlow>(std::move(device.fd),
                                            withOnceOnlyLoss(std::move(flowReports), lost_))),
      applied_(std::make_shared<Applied>(std::move(device.name))),
      watch_(ifindex_) {
  if (watch_.startError() != 0) return;
  const auto up = linkIsUp(ifindex_, applied_->currentName());
  if (const int* error = std::get_if<int>(&up)) {
    watchError_ = *error;
    return;
  }
  // Values only, never the host: the thread must not keep it alive.
  watch_.start([applied = applied_, ifindex = ifindex_, lost = lost_,
                decision = LinkDecision(std::get<bool>(up)), pacer = MendPacer(), done = false,
                gone = false](std::vector<InterfaceEvent> events) mutable
               -> std::optional<LinkWatch::Clock::time_point> {
    using Action = LinkDecision::Action;
    const auto now = LinkWatch::Clock::now();
    std::string name = applied->currentName();
    const auto downLine = [&name] {
      return name + " is down; its settings will be applied again when it comes back up";
    };
    std::vector<std::string> lines;
    std::string cause;
    bool mendNow = false;
    // Applies what is missing; `onApplied` is told whether anything was.
    const auto applyAgain = [&](const std::function<void(bool changed)>& onApplied) {
      auto result = applySettingsAgain(*applied->plan, ifindex, name, applied->changes);
      if (auto* error = std::get_if<platform::NSErrorRef>(&result)) {
        if ((*error)->code() == ENODEV) {
          gone = true;
        } else {
          done = true;
          cause = "its settings could not be applied again: " + (*error)->localizedDescription();
        }
      } else if (std::get<AppliedAgain>(result) == AppliedAgain::LinkDown) {
        pacer.forget();
        if (decision.foundDown() == Action::ReportDown) lines.push_back(downLine());
      } else {
        decision.applied();
        onApplied(std::get<AppliedAgain>(result) == AppliedAgain::Applied);
      }
    };
    for (const auto& event : events) {
      if (done) break;
      if (event.kind == InterfaceEvent::Kind::Gone) {
        // A deleted link goes down first; the packet flow says it is lost.
        // One moved to another namespace still takes the flow's packets.
        std::erase(lines, downLine());
        done = true;
        if (event.moved) cause = "it was moved to another network namespace";
        break;
      }
      // It has left this namespace: only its notice of leaving is left to come.
      if (gone) continue;
      if (event.kind == InterfaceEvent::Kind::Link && !event.name.empty() && event.name != name) {
        lines.push_back(name + " is now called " + event.name);
        name = event.name;
        applied->rename(name);
      }
      std::lock_guard lock(applied->mutex);
      const SettingsPlan* plan = applied->restored || !applied->plan ? nullptr : &*applied->plan;
      const auto decided = decision.onEvent(event, plan);
      if (decided.action == Action::ReportDown) {
        pacer.forget();
        mendNow = false;
        // Already gone: its notice of leaving follows, and says whether it moved.
        gone = isGone(ifindex, name);
        if (!gone) lines.push_back(downLine());
      } else if (decided.action == Action::ApplyAfterRemoval) {
        // Put back together, after the batch: one mending answers them all.
        mendNow = pacer.lost(decided.removed, now) || mendNow;
      } else if (decided.action != Action::None) {
        mendNow = false;
        applyAgain([&](bool changed) {
          // Only mending what was removed paces the next; losses held back
          // are mended by this too.
          const std::string paced = pacer.holding() ? pacer.mended(now) : std::string();
          if (decided.action == Action::ApplyAfterUp) {
            lines.push_back(name + " is up again; settings applied again");
          } else if (changed) {
            lines.push_back(
                name + " " +
                (paced.empty() ? "lost some of its settings; settings applied again" : paced));
          }
        });
      }
    }
    const auto due = pacer.due();
    if (!done && !gone && (mendNow || (due && now >= *due))) {
      std::lock_guard lock(applied->mutex);
      if (applied->restored || !applied->plan) {
        pacer.forget();
      } else {
        applyAgain([&](bool changed) {
          const std::string said = pacer.mended(now);
          if (changed && !said.empty()) lines.push_back(name + " " + said);
        });
      }
    }
    for (const auto& line : lines) hostLine(line);
    if (!cause.empty()) lost(cause);
    if (done || gone) return std::nullopt;
    return pacer.due();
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
              ifindex = ifindex_, applied = applied_] {
        const std::string name = applied->currentName();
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
  // Renamed meanwhile, it is given back and named by what it is called now.
  const std::string known = applied_->currentName();
  const std::optional<std::string> name = nameNow(ifindex_, known);
  if (name) applied_->rename(*name);
  {
    std::lock_guard lock(applied_->mutex);
    if (applied_->restored) return;
    applied_->restored = true;
    error = undoChanges(applied_->changes, ifindex_, name.value_or(known));
  }
  if (error) hostLine("restoring " + name.value_or(known) + ": " + error->localizedDescription());
  if (found_) restoreDevice(name.value_or(known));
}

void LinuxHost::restoreDevice(const std::string& name) {
  Rtnetlink netlink;
  if (auto error = netlink.connect()) {
    hostLine("restoring " + name + ": " + error->localizedDescription());
    return;
  }
  if (found_->flags != IFF_TUN) {
    const std::string what = "restoring the TUN flags of " + name;
    if (const int error = flow_->releaseInterface(); error != 0) {
      hostLine(what + ": letting go of it: " + platform::systemErrorText(error));
      return;
    }
    // A write that was under way when the flow let go holds the interface a
    // moment longer.
    int error = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
      error = reattachTunDevice(ifindex_, found_->flags);
      if (error != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (error == ENODEV) {
      hostLine(what + ": interface index " + std::to_string(ifindex_) +
               " not found (deleted, or moved to another network namespace)");
      return;
    }
    if (error != 0) hostLine(what + ": " + platform::systemErrorText(error));
  }
  // Set by the kernel when the link first came up with a carrier (our
  // descriptor gave it one), so restored last.
  if (!found_->addrGenMode) return;
  auto read = readLink(netlink, ifindex_, name);
  const auto* link = std::get_if<LinkState>(&read);
  if (!link || !link->addrGenMode || *link->addrGenMode == *found_->addrGenMode) return;
  if (auto error = setAddrGenMode(netlink, ifindex_, *found_->addrGenMode,
                                  "restoring the address generation mode of " + name)) {
    hostLine(error->localizedDescription());
  }
}

}  // namespace linuxhost
