// Holds the tunnel's traffic while a socket of another user is seen at the
// companion's port. It polls, so it sees sockets that last; one that lives
// between two checks is not seen (only a privileged port keeps those out).
//
// The relay's socket is connected to 127.0.0.1:PORT, and a datagram from
// 127.0.0.1:PORT may come from any UDP socket whose local port is PORT: one
// bound there, one on another local address that sends with that source
// (IP_PKTINFO), or an IPv6 socket that shares the port. So with a companion
// user named, the host asks the kernel (NETLINK_SOCK_DIAG, IPv4 and IPv6) who
// owns every UDP socket at PORT, once before the tunnel starts and then on a
// thread of its own; traffic passes while every socket the last check saw
// there belongs to that user. A passing check opens the gate for one
// kCheckInterval only, so a check that is slow or stuck holds the traffic. The
// packet paths only read the gate.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hosts/linux/TunPacketFlow.h"
#include "platform/UniqueFd.h"

struct nl_sock;

namespace linuxhost {

// How far one datagram of a sock_diag dump took the reading of its answer.
enum class DumpProgress { More, Done };

// A UDP socket whose local port is the companion's.
struct PortSocket {
  uid_t owner = 0;
  std::uint64_t cookie = 0;  // the kernel's name for it, never reused
  // IPv4, connected to 127.0.0.1:PORT: shaped as the relay's socket would be
  // had the kernel given it the companion's address.
  bool likeRelay = false;
  bool operator==(const PortSocket&) const = default;
};

// Reads one datagram of the answer to the dump request `sequence`: appends
// each UDP socket, IPv4 or IPv6, whose local port is `port`, on any address.
// `data` is aligned as netlink buffers are (NLMSG_ALIGNTO).
// Messages of other requests are skipped. Anything malformed, truncated or
// unexpected, an error answer and an interrupted dump are an error text: the
// caller then cannot say who owns the port.
std::variant<DumpProgress, std::string> readPortOwners(const void* data, std::size_t size,
                                                       std::uint32_t sequence, std::uint16_t port,
                                                       std::vector<PortSocket>& sockets);

// The cookies of the sockets this process holds, or why they cannot be listed.
std::variant<std::vector<std::uint64_t>, std::string> ownSocketCookies();

// The owners of the sockets at the port (one per socket, in no order; the
// answer may end at the first socket that is not the companion user's), or
// why the kernel could not be asked.
using PortOwners = std::variant<std::vector<uid_t>, std::string>;

// Whether traffic may flow: the check saw the port bound, and only by `user`.
bool onlyOwnedBy(const std::vector<uid_t>& owners, uid_t user);

// "uid 1000 (alice)", or "uid 1000" when the name is unknown; a name is cut
// short and keeps only visible ASCII characters.
using NameOf = std::function<std::string(uid_t)>;
std::string describeUser(uid_t uid, const NameOf& nameOf);
// The system's name for a uid, or "" when there is none.
std::string systemUserName(uid_t uid);

// The line that tells what a check found; traffic flows when `flows` is set.
struct Verdict {
  bool flows = false;
  std::string line;
};
Verdict judgePort(const PortOwners& found, uid_t user, std::uint16_t port, const NameOf& nameOf);
// What a check says when its answer came too late to open the gate, or none came in time.
std::string lapsedLine(std::uint16_t port, std::chrono::milliseconds lease);

// Paces the guard's lines as the link watch paces its mending: a change after
// a quiet kInterval is said at once; changes within kInterval of the last line
// wait for it to end and are said as one line, the latest, with how many there
// were. A port that changes hands ten times a second then gives about a line a
// second. Times are given, so a test can run the clock.
class LinePacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // A check found `line`; true when it differs from the one before.
  bool found(const std::string& line);
  // Whether the latest change is to be said at `now`: then what follows the
  // line, " (changed 12 times in the last 1.0 s)" when it stands for several
  // changes, "" for one. nullopt: nothing to say yet.
  std::optional<std::string> due(Clock::time_point now);
  // Whether any line has been said.
  bool saidBefore() const { return lastSaid_.has_value(); }

 private:
  std::string latest_;
  std::optional<Clock::time_point> lastSaid_;
  std::uint64_t changes_ = 0;  // since the last line said
};

// A NETLINK_SOCK_DIAG socket for asking who owns the port.
class PortOwnerQuery {
 public:
  static constexpr auto kAnswerTimeout = std::chrono::seconds(1);
  // `user`: the companion's; the answer ends at the first socket of anyone else.
  PortOwnerQuery(std::uint16_t port, uid_t user);
  // A wait for the answer ends early, as a failure, once `interrupt` is readable.
  // `lapsed` is called once if the wait is still on at `lapse` (a steady_clock time).
  PortOwners ask(int interrupt = -1, std::chrono::steady_clock::time_point lapse = {},
                 const std::function<void()>& lapsed = {});

 private:
  // Opened on the first ask, and again after one that did not read its answers to the end.
  std::string open();
  // One family's dump; appends to `sockets`. "" when read to the end or to a foreign socket.
  std::string exchange(int family, int interrupt, std::chrono::steady_clock::time_point deadline,
                       std::chrono::steady_clock::time_point lapse,
                       const std::function<void()>& lapsed, std::vector<PortSocket>& sockets);

  struct Free {
    void operator()(nl_sock* socket) const;
  };

  std::uint16_t port_;
  uid_t user_;
  std::unique_ptr<nl_sock, Free> socket_;
  // This program's own sockets, listed at most once per ask.
  std::optional<std::vector<std::uint64_t>> own_;
  bool lapseSaid_ = false;
};

class CompanionGuard {
 public:
  // How long a passing check keeps the gate open, from the moment it asked;
  // checks start every half of it, so one that answers within that keeps
  // traffic flowing without a gap.
  static constexpr auto kCheckInterval = std::chrono::milliseconds(200);
  // How long a stop waits for the guard's thread; one held up longer (a user
  // database that does not answer) is left behind with what it owns.
  static constexpr auto kStopBound = std::chrono::seconds(1);
  using Say = std::function<void(const std::string&)>;

  // `gate` starts closed; `say` gets the lines, one per change, paced (LinePacer).
  CompanionGuard(uid_t user, std::uint16_t port, std::shared_ptr<TrafficGate> gate, Say say,
                 NameOf nameOf = systemUserName);
  ~CompanionGuard();
  CompanionGuard(const CompanionGuard&) = delete;
  CompanionGuard& operator=(const CompanionGuard&) = delete;

  // Checks once, here, then on the guard's thread. 0, or the errno of what
  // kept the thread from starting (the gate then stays as the first check left it).
  int start();
  // Bounded: a check under way is cut short, and the wait ends after kStopBound. Idempotent.
  void stop();
  // For tests, set before start(): runs on the checking thread after each
  // answer from the kernel, before it is used; one that waits makes it late.
  void setAnswerHook(std::function<void()> hook);

 private:
  // Everything the guard's thread touches, shared with it so that a thread
  // left behind by a stop never outlives what it uses.
  struct State;
  std::shared_ptr<State> state_;
  bool running_ = false;
};

}  // namespace linuxhost
