// Keeps the tunnel's traffic away from any process of the wrong user.
//
// The relay's socket is connected to 127.0.0.1:PORT, and whoever binds that
// port receives what the interface emits and may send into it. With a
// companion user named, the host asks the kernel (NETLINK_SOCK_DIAG) who owns
// the UDP sockets bound at 127.0.0.1:PORT or 0.0.0.0:PORT, once before the
// tunnel starts and then on a thread of its own every kCheckInterval; traffic
// passes only while every such socket belongs to that user. The packet paths
// only load the gate's flag.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "hosts/linux/TunPacketFlow.h"
#include "platform/UniqueFd.h"

struct nl_sock;

namespace linuxhost {

// How far one datagram of a sock_diag dump took the reading of its answer.
enum class DumpProgress { More, Done };

// Reads one datagram of the answer to the dump request `sequence`: appends
// the owner of each IPv4 UDP socket bound at 127.0.0.1:port or 0.0.0.0:port.
// `data` is aligned as netlink buffers are (NLMSG_ALIGNTO).
// Messages of other requests are skipped. Anything malformed, truncated or
// unexpected, an error answer and an interrupted dump are an error text: the
// caller then cannot say who owns the port.
std::variant<DumpProgress, std::string> readPortOwners(const void* data, std::size_t size,
                                                       std::uint32_t sequence, std::uint16_t port,
                                                       std::vector<uid_t>& owners);

// The owners of the sockets bound at the port (one per socket, in no order),
// or why the kernel could not be asked.
using PortOwners = std::variant<std::vector<uid_t>, std::string>;

// Whether traffic may flow: the port is bound, and only by `user`.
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

// A NETLINK_SOCK_DIAG socket for asking who owns the port.
class PortOwnerQuery {
 public:
  static constexpr auto kAnswerTimeout = std::chrono::seconds(1);
  explicit PortOwnerQuery(std::uint16_t port);
  // A wait for the answer ends early, as a failure, once `interrupt` is readable.
  PortOwners ask(int interrupt = -1);

 private:
  // Opened on the first ask, and again after a failure; "" or why not.
  std::string open();
  PortOwners exchange(int interrupt);

  struct Free {
    void operator()(nl_sock* socket) const;
  };

  std::uint16_t port_;
  std::unique_ptr<nl_sock, Free> socket_;
};

class CompanionGuard {
 public:
  // At least this often while running.
  static constexpr auto kCheckInterval = std::chrono::milliseconds(200);
  // How long a stop waits for the guard's thread; one held up longer (a user
  // database that does not answer) is left behind with what it owns.
  static constexpr auto kStopBound = std::chrono::seconds(1);
  using Say = std::function<void(const std::string&)>;

  // `gate` starts closed; `say` gets the lines, one per change.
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

 private:
  // Everything the guard's thread touches, shared with it so that a thread
  // left behind by a stop never outlives what it uses.
  struct State;
  std::shared_ptr<State> state_;
  bool running_ = false;
};

}  // namespace linuxhost
