// Watches the tunnel's interface through rtnetlink notifications, so the host
// notices when the link goes down and up under it (an administrator, a
// network manager), or its address or route is removed: the kernel drops
// them with the link, and the tunnel would carry nothing from then on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
    Gone,            // it left this network namespace: deleted, or moved to another
  };
  Kind kind = Kind::Link;
  bool up = false;       // Link: IFF_UP
  std::string name{};    // Link: its name now (it may have been renamed), when told
  bool moved = false;    // Gone: moved to another network namespace, not deleted
  IPv6Bytes address{};   // AddressRemoved: the address; RouteRemoved: the destination
  int prefixLength = 0;  // of either
};

// The events about `ifindex` in one datagram read from a rtnetlink socket,
// in order; anything else (other interfaces, other families, malformed
// messages) is left out. `data` needs no alignment.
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

// Paces putting back settings that something else keeps removing (a network
// manager enforcing its own view would otherwise be answered as fast as it
// deletes, with a line each time): a setting lost for the first time in a
// while is mended at once; lost again within an interval of its last
// mending, it waits until that interval is over, and all that were lost
// meanwhile are mended at one go and said in one line. Times are given, so a
// test can run the clock.
class MendPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // `what` ("route fd00::/64") was lost at `now`. True: mend it now; false:
  // the mending waits for due().
  bool lost(const std::string& what, Clock::time_point now);
  // When the mending held back is due, if one is.
  std::optional<Clock::time_point> due() const;
  // Whether a loss waits to be mended (or said).
  bool holding() const;
  // The settings were applied again at `now`, which mends all that was lost.
  // What to say of it: "lost route fd00::/64; settings applied again" when
  // nothing was held back, "lost route fd00::/64 12 times in the last 1.0 s;
  // applied again" when something was; empty when nothing was lost.
  std::string mended(Clock::time_point now);
  // The link went down: what it lost comes back when it is up, unpaced.
  void forget();

 private:
  struct Setting {
    std::string what;
    std::optional<Clock::time_point> lastMended{};
    std::uint64_t losses = 0;  // since then
    bool heldBack = false;
  };
  // One for each setting ever lost: the settings asked for, a few.
  std::vector<Setting> settings_;
};

// A rtnetlink socket subscribed to link, IPv6 address and IPv6 route
// notifications, read by a thread of its own that hands the events about
// one interface to a handler.
class LinkWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Given the events read (none when it is called because its time came),
  // returns when to be called again without events, if at all.
  using Handler =
      std::function<std::optional<Clock::time_point>(std::vector<InterfaceEvent> events)>;

  // Subscribes at once, so nothing that happens after construction is
  // missed; start() begins handing over. Check startError().
  explicit LinkWatch(unsigned ifindex);
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // 0, or the errno of what kept the watch from starting.
  int startError() const { return error_; }
  // Calls `handler` on the watch's thread, one batch of events at a time,
  // and at the time it asks for. Returns startError().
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
