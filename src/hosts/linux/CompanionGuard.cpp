#include "hosts/linux/CompanionGuard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "hosts/linux/Rtnetlink.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

constexpr std::size_t kMaxNameLength = 32;

struct FreeBuffer {
  void operator()(unsigned char* buffer) const { std::free(buffer); }
};

std::string libnlText(int rc) {
  return nl_geterror(rc);
}

}  // namespace

std::variant<DumpProgress, std::string> readPortOwners(const void* data, std::size_t size,
                                                       std::uint32_t sequence, std::uint16_t port,
                                                       std::vector<PortSocket>& sockets) {
  if (size > INT_MAX) return std::string("an answer too large to read");
  int remaining = static_cast<int>(size);
  // libnl's walk takes a mutable header; nothing here writes through it.
  auto* message = static_cast<nlmsghdr*>(const_cast<void*>(data));
  for (; nlmsg_ok(message, remaining); message = nlmsg_next(message, &remaining)) {
    if (message->nlmsg_seq != sequence) continue;  // left over from an earlier request
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
      return std::string("the sockets changed while the kernel answered");
    }
    const auto* body = nlmsg_data(message);
    const auto length = static_cast<std::size_t>(std::max(nlmsg_datalen(message), 0));
    switch (message->nlmsg_type) {
      case NLMSG_DONE: {
        // Its payload is what the dump ended with: a negative errno if it failed.
        int result = 0;
        if (length >= sizeof result) std::memcpy(&result, body, sizeof result);
        if (result < 0) return "the kernel's answer failed: " + platform::systemErrorText(-result);
        return DumpProgress::Done;
      }
      case NLMSG_ERROR: {
        nlmsgerr error{};
        if (length < sizeof error) return std::string("a truncated error answer");
        std::memcpy(&error, body, sizeof error);
        if (error.error == 0) return std::string("an acknowledgement instead of an answer");
        return "the kernel refused: " + platform::systemErrorText(-error.error);
      }
      case SOCK_DIAG_BY_FAMILY: {
        inet_diag_msg socket{};
        if (length < sizeof socket) return std::string("a truncated socket record");
        std::memcpy(&socket, body, sizeof socket);
        if (socket.idiag_family != AF_INET && socket.idiag_family != AF_INET6) {
          return "a socket record of address family " + std::to_string(socket.idiag_family);
        }
        // Any address counts: a socket on another one may still send as
        // 127.0.0.1:PORT, and an IPv6 one may share the port with IPv4.
        if (ntohs(socket.id.idiag_sport) == port) {
          const std::uint64_t cookie =
              socket.id.idiag_cookie[0] | std::uint64_t{socket.id.idiag_cookie[1]} << 32;
          const bool likeRelay = socket.idiag_family == AF_INET &&
                                 socket.id.idiag_dst[0] == htonl(INADDR_LOOPBACK) &&
                                 socket.id.idiag_dport == socket.id.idiag_sport;
          sockets.push_back({socket.idiag_uid, cookie, likeRelay});
        }
        break;
      }
      case NLMSG_NOOP:
        break;
      default:
        return "an answer of unexpected type " + std::to_string(message->nlmsg_type);
    }
  }
  if (remaining > 0) return std::string("a truncated answer");
  return DumpProgress::More;
}

std::variant<std::vector<std::uint64_t>, std::string> ownSocketCookies() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) {
    return "cannot list this program's descriptors: " + platform::systemErrorText(errno);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, ::closedir);
  std::vector<std::uint64_t> cookies;
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(directory)) continue;
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    // Anything but a socket refuses; a descriptor closed meanwhile is not ours any more.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0) {
      cookies.push_back(cookie);
    }
  }
  return cookies;
}

bool onlyOwnedBy(const std::vector<uid_t>& owners, uid_t user) {
  return !owners.empty() &&
         std::all_of(owners.begin(), owners.end(), [user](uid_t owner) { return owner == user; });
}

std::string systemUserName(uid_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < 64 * 1024) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return error == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
  }
}

std::string describeUser(uid_t uid, const NameOf& nameOf) {
  std::string text = "uid " + std::to_string(uid);
  const std::string name = nameOf ? nameOf(uid) : std::string();
  if (name.empty()) return text;
  // Names come from whatever the system's user database holds.
  std::string shown;
  for (const char c : name.substr(0, kMaxNameLength)) {
    shown += c > ' ' && c < 0x7f ? c : '?';
  }
  if (name.size() > kMaxNameLength) shown += "...";
  return text + " (" + shown + ")";
}

Verdict judgePort(const PortOwners& found, uid_t user, std::uint16_t port, const NameOf& nameOf) {
  const std::string subject = "companion port " + std::to_string(port) + ": ";
  const std::string expected = describeUser(user, nameOf);
  if (const auto* error = std::get_if<std::string>(&found)) {
    return {false, subject + "cannot ask the kernel who owns it (" + *error + "); traffic held"};
  }
  auto owners = std::get<std::vector<uid_t>>(found);
  if (onlyOwnedBy(owners, user))
    return {true, subject + "only " + expected + " seen at it; traffic flows"};
  if (owners.empty()) {
    return {false, subject + "owned by nobody; traffic held until " + expected + " binds it"};
  }
  // The answer may have stopped at the first other user's socket: it names
  // who else has one, and cannot say whether the user has one too.
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  owners.erase(std::remove(owners.begin(), owners.end(), user), owners.end());
  std::string list;
  for (const uid_t owner : owners) {
    if (!list.empty()) list += " and ";
    list += describeUser(owner, nameOf);
  }
  return {false, subject + list + " seen at it; traffic held"};
}

std::string lapsedLine(std::uint16_t port, std::chrono::milliseconds lease) {
  return "companion port " + std::to_string(port) + ": no check passed within " +
         std::to_string(lease.count()) + " ms; traffic held until one does";
}

void PortOwnerQuery::Free::operator()(nl_sock* socket) const {
  nl_socket_free(socket);
}

PortOwnerQuery::PortOwnerQuery(std::uint16_t port, uid_t user) : port_(port), user_(user) {}

std::string PortOwnerQuery::open() {
  NlSocket socket(nl_socket_alloc());
  if (!socket) return "cannot allocate a netlink socket";
  if (const int rc = nl_connect(socket.get(), NETLINK_SOCK_DIAG); rc < 0) {
    return "cannot open a sock_diag socket: " + libnlText(rc);
  }
  // A dump is answered without an acknowledgement; the reads wait in poll().
  nl_socket_disable_auto_ack(socket.get());
  // nl_recv sizes its buffer to the datagram rather than failing on a large one.
  nl_socket_enable_msg_peek(socket.get());
  if (const int rc = nl_socket_set_nonblocking(socket.get()); rc < 0) {
    return "cannot make the sock_diag socket non-blocking: " + libnlText(rc);
  }
  socket_.reset(socket.release());
  return {};
}

PortOwners PortOwnerQuery::ask(int interrupt, std::chrono::steady_clock::time_point lapse,
                               const std::function<void()>& lapsed) {
  own_.reset();
  lapseSaid_ = !lapsed || lapse == std::chrono::steady_clock::time_point{};
  if (!socket_) {
    if (std::string error = open(); !error.empty()) return error;
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::vector<PortSocket> sockets;
  for (const int family : {AF_INET, AF_INET6}) {
    std::string error = exchange(family, interrupt, deadline, lapse, lapsed, sockets);
    if (!error.empty()) {
      // Whatever a failed exchange left in the socket is not read as a later answer.
      socket_.reset();
      return error;
    }
    if (!sockets.empty() && sockets.back().owner != user_) {
      // Cut short at another user's socket: the rest of the dump goes with this socket.
      socket_.reset();
      break;
    }
  }
  std::vector<uid_t> owners;
  owners.reserve(sockets.size());
  for (const auto& socket : sockets) owners.push_back(socket.owner);
  return owners;
}

std::string PortOwnerQuery::exchange(int family, int interrupt,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::steady_clock::time_point lapse,
                                     const std::function<void()>& lapsed,
                                     std::vector<PortSocket>& sockets) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(family);
  request.sdiag_protocol = IPPROTO_UDP;
  request.idiag_states = ~0u;  // bound only (closed) as well as connected
  // The kernel skips sockets of other local ports before anything else.
  request.id.idiag_sport = htons(port_);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The same as a filter (port >= P, then port <= P), for a kernel that would not.
  const inet_diag_bc_op filter[4] = {
      {INET_DIAG_BC_S_GE, 8, 20}, {0, 0, port_}, {INET_DIAG_BC_S_LE, 8, 12}, {0, 0, port_}};
  Message message = newRequest(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, request);
  if (!message || nla_put(message.get(), INET_DIAG_REQ_BYTECODE, sizeof filter, filter) < 0) {
    return "cannot build the request";
  }
  if (const int rc = nl_send_auto(socket_.get(), message.get()); rc < 0) {
    return "cannot send the request: " + libnlText(rc);
  }
  const std::uint32_t sequence = nlmsg_hdr(message.get())->nlmsg_seq;

  const uid_t self = ::geteuid();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = lapseSaid_ ? deadline : std::min(deadline, lapse);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (left <= 0) {
      if (until == deadline) return "no answer within a second";
      lapseSaid_ = true;
      lapsed();
      continue;
    }
    pollfd fds[2] = {{nl_socket_get_fd(socket_.get()), POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int ready = ::poll(fds, interrupt >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return "waiting for the answer: " + platform::systemErrorText(errno);
    if (interrupt >= 0 && fds[1].revents != 0) return "interrupted";
    if (ready == 0) continue;
    sockaddr_nl peer{};
    unsigned char* raw = nullptr;
    const int got = nl_recv(socket_.get(), &peer, &raw, nullptr);
    const std::unique_ptr<unsigned char, FreeBuffer> buffer(raw);
    if (got == -NLE_AGAIN) continue;
    if (got < 0) return "cannot receive the answer: " + libnlText(got);
    if (got == 0 || !buffer) return "an empty answer";
    if (peer.nl_pid != 0) continue;  // only the kernel's word counts
    const std::size_t before = sockets.size();
    auto step =
        readPortOwners(buffer.get(), static_cast<std::size_t>(got), sequence, port_, sockets);
    if (auto* error = std::get_if<std::string>(&step)) return std::move(*error);
    // The relay's own socket is nobody's companion. Only one of this
    // program's uid and shaped as the relay is looked up among its descriptors.
    for (std::size_t i = before; i < sockets.size();) {
      if (sockets[i].likeRelay && sockets[i].owner == self) {
        if (!own_) {
          auto listed = ownSocketCookies();
          if (auto* error = std::get_if<std::string>(&listed)) return std::move(*error);
          own_ = std::move(std::get<std::vector<std::uint64_t>>(listed));
        }
        if (std::find(own_->begin(), own_->end(), sockets[i].cookie) != own_->end()) {
          sockets.erase(sockets.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
      }
      if (sockets[i].owner != user_) {
        // One other user's socket decides; the rest of the dump is not read.
        sockets.resize(i + 1);
        return {};
      }
      ++i;
    }
    if (std::get<DumpProgress>(step) == DumpProgress::Done) return {};
  }
}

struct CompanionGuard::State {
  State(uid_t companion, std::uint16_t guarded, std::shared_ptr<TrafficGate> sharedGate,
        Say sayLine, NameOf names)
      : user(companion),
        port(guarded),
        gate(std::move(sharedGate)),
        say(std::move(sayLine)),
        nameOf(std::move(names)),
        query(guarded, companion),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeError(wake ? 0 : errno) {}

  void check(int interrupt);
  void run();
  // Says `line` (found without names) unless it was the last found, paced;
  // names come after, once it is said.
  void tell(const std::string& line, bool flows, std::function<std::string()> named);
  void lapse();

  const uid_t user;
  const std::uint16_t port;
  const std::shared_ptr<TrafficGate> gate;
  const Say say;
  const NameOf nameOf;
  PortOwnerQuery query;
  platform::UniqueFd wake;  // written once, by stop()
  const int wakeError;
  std::atomic<bool> stopping{false};
  std::function<void()> answerHook;  // set before start()
  // Touched by one thread at a time: start(), then the guard's.
  LinePacer pacer;
  // The latest line found, while it waits for the pacer.
  bool pendingFlows = false;
  std::function<std::string()> pendingNamed;
  std::chrono::steady_clock::time_point lastAsked;
  std::optional<std::chrono::steady_clock::time_point> leaseEnd;  // while the gate is open

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // the thread has returned from run()
};

CompanionGuard::CompanionGuard(uid_t user, std::uint16_t port, std::shared_ptr<TrafficGate> gate,
                               Say say, NameOf nameOf)
    : state_(
          std::make_shared<State>(user, port, std::move(gate), std::move(say), std::move(nameOf))) {
  state_->gate->set(false);
}

CompanionGuard::~CompanionGuard() {
  stop();
}

int CompanionGuard::start() {
  state_->check(-1);
  if (state_->wakeError != 0) return state_->wakeError;
  try {
    std::thread([state = state_] {
      state->run();
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return e.code().value() > 0 ? e.code().value() : EAGAIN;
  }
  running_ = true;
  return 0;
}

void CompanionGuard::stop() {
  if (!running_) return;
  running_ = false;
  state_->stopping.store(true);
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  std::unique_lock lock(state_->mutex);
  if (!state_->ended.wait_for(lock, kStopBound, [this] { return state_->done; })) {
    // Held up past the bound; it owns its share of the state and ends on its own.
    state_->gate->set(false);
  }
}

void CompanionGuard::setAnswerHook(std::function<void()> hook) {
  state_->answerHook = std::move(hook);
}

void CompanionGuard::State::run() {
  for (;;) {
    // Checks start at a steady pace, so each renews the lease before it ends.
    const auto next = lastAsked + kCheckInterval / 2;
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    pollfd ready{wake.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) return;  // stopped
    if (n < 0) {
      // No more checks: nothing may flow unchecked.
      gate->set(false);
      say("companion port " + std::to_string(port) + ": the guard cannot wait any more (" +
          platform::systemErrorText(errno) + "); traffic held");
      return;
    }
    check(wake.get());
  }
}

void CompanionGuard::State::lapse() {
  gate->set(false);
  leaseEnd.reset();
  const std::string line = lapsedLine(port, kCheckInterval);
  tell(line, false, [line] { return line; });
}

void CompanionGuard::State::check(int interrupt) {
  const auto asked = std::chrono::steady_clock::now();
  const auto leaseStart = TrafficGate::now();
  lastAsked = asked;
  // The thread came late (a loaded machine): the gate has closed by itself.
  if (leaseEnd && asked >= *leaseEnd) lapse();
  const PortOwners found = query.ask(
      interrupt, leaseEnd.value_or(std::chrono::steady_clock::time_point{}), [this] { lapse(); });
  if (answerHook) answerHook();
  // An answer cut short by the stop says nothing about the port.
  if (stopping.load()) return;
  // Compared without names, so the user database is read only when something changed.
  Verdict verdict = judgePort(found, user, port, {});
  const auto lease = kCheckInterval;
  if (verdict.flows && std::chrono::steady_clock::now() >= asked + lease) {
    // Too old to open the gate by the time it came.
    lapse();
    return;
  }
  if (verdict.flows) {
    gate->openUntil(leaseStart + std::chrono::nanoseconds(lease).count());
    leaseEnd = asked + lease;
  } else {
    gate->set(false);
    leaseEnd.reset();
  }
  tell(verdict.line, verdict.flows,
       [this, found] { return judgePort(found, user, port, nameOf).line; });
}

void CompanionGuard::State::tell(const std::string& line, bool flows,
                                 std::function<std::string()> named) {
  if (pacer.found(line)) {
    pendingFlows = flows;
    pendingNamed = std::move(named);
  }
  const bool saidBefore = pacer.saidBefore();
  const auto paced = pacer.due(std::chrono::steady_clock::now());
  if (!paced) return;
  std::string said = pendingNamed();
  // A stop that came during the lookup of names has nothing more to hear.
  if (stopping.load()) return;
  if (pendingFlows && saidBefore) {
    // Counted by the packet paths all along, so none is lost to the pacing.
    const std::uint64_t dropped = gate->takeDropped();
    said += " again (" + std::to_string(dropped) + (dropped == 1 ? " packet" : " packets") +
            " dropped while held)";
  }
  say(said + *paced);
}

bool LinePacer::found(const std::string& line) {
  if (line == latest_) return false;
  latest_ = line;
  ++changes_;
  return true;
}

std::optional<std::string> LinePacer::due(Clock::time_point now) {
  if (changes_ == 0) return std::nullopt;
  if (lastSaid_ && now < *lastSaid_ + kInterval) return std::nullopt;
  std::string suffix;
  if (changes_ > 1) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(now - *lastSaid_).count());
    suffix = " (changed " + std::to_string(changes_) + " times in the last " + seconds + " s)";
  }
  lastSaid_ = now;
  changes_ = 0;
  return suffix;
}

}  // namespace linuxhost
