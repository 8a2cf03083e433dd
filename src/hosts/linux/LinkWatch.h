// Watches the tunnel's interface through rtnetlink notifications, so the host
// notices when the link goes down and up under it (an administrator, a
// network manager), or its address or route is removed: the kernel drops
// them with the link, and the tunnel would carry nothing from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hosts/linux/NetworkSettings.h"
#include "platform/UniqueFd.h"

namespace linuxhost {

// One notification about the watched interface.
struct InterfaceEvent {
  enum class Kind {
    Link,            // its flags or other link attributes changed
    AddressRemoved,  // an IPv6 address of it
    RouteRemoved,    // an IPv6 route through it, in the main table
    Missed,          // notifications were lost (the socket overflowed)
    Gone,            // it was deleted (the packet flow reports that)
  };
  Kind kind = Kind::Link;
  bool up = false;       // Link: IFF_UP
  IPv6Bytes address{};   // AddressRemoved: the address; RouteRemoved: the destination
  int prefixLength = 0;  // of either
};

// The events about `ifindex` in one datagram read from a rtnetlink socket,
// in order; anything else (other interfaces, other families, malformed
// messages) is left out.
std::vector<InterfaceEvent> parseInterfaceEvents(const void* data, std::size_t size,
                                                 unsigned ifindex);

// What to do about each event, given what came before. Only a link going
// down after it was up counts as down, so the host's own changes while it
// applies the settings (the MTU set on a down link, then up) are not taken
// for an administrator's.
class LinkDecision {
 public:
  enum class Action {
    None,
    ReportDown,         // say the link is down; the settings wait for it to come up
    ApplyAfterUp,       // it came back up: apply the settings again
    ApplyAfterRemoval,  // part of the settings was removed: apply them again
    ApplyAfterMissed,   // what happened is unknown: apply what is missing
  };
  struct Decision {
    Action action = Action::None;
    std::string removed;  // ApplyAfterRemoval: "address fd00::2/64", "route fd00::/64"
  };

  explicit LinkDecision(bool up) : up_(up) {}

  // `plan`: the settings in effect, or null when there are none (not yet
  // applied, or given back).
  Decision onEvent(const InterfaceEvent& event, const SettingsPlan* plan);
  // What applying again, after an Apply... action, found: the link up and
  // the settings in effect, or the link down (ReportDown, unless said already).
  void applied();
  Action foundDown();

 private:
  bool up_;
  bool downReported_ = false;
};

// A rtnetlink socket subscribed to link, IPv6 address and IPv6 route
// notifications, read by a thread of its own that hands the events about
// one interface to a handler.
class LinkWatch {
 public:
  using Handler = std::function<void(std::vector<InterfaceEvent> events)>;

  // Subscribes at once, so nothing that happens after construction is
  // missed; start() begins handing over. Check startError().
  explicit LinkWatch(unsigned ifindex);
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // 0, or the errno of what kept the watch from starting.
  int startError() const { return error_; }
  // Calls `handler` on the watch's thread, one batch of events at a time.
  // Returns startError().
  int start(Handler handler);
  // No handler runs after it returns. It waits for one under way, which
  // makes only rtnetlink requests (answered by the kernel as they are
  // made). Idempotent; never call it from the handler.
  void stop();

 private:
  void run();

  const unsigned ifindex_;
  platform::UniqueFd socket_;
  platform::UniqueFd wake_;  // written once, by stop()
  int error_ = 0;
  Handler handler_;
  std::thread thread_;
};

}  // namespace linuxhost
