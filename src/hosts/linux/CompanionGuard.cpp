#include "hosts/linux/CompanionGuard.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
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
                                                       std::vector<uid_t>& owners) {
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
        if (socket.idiag_family != AF_INET) {
          return "a socket record of address family " + std::to_string(socket.idiag_family);
        }
        const std::uint32_t address = socket.id.idiag_src[0];
        if (ntohs(socket.id.idiag_sport) == port &&
            (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY))) {
          owners.push_back(socket.idiag_uid);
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
    return {true, subject + "owned by " + expected + "; traffic flows"};
  if (owners.empty()) {
    return {false, subject + "owned by nobody; traffic held until " + expected + " binds it"};
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  std::string list;
  for (const uid_t owner : owners) {
    if (!list.empty()) list += " and ";
    list += describeUser(owner, nameOf);
  }
  const bool shared = std::find(owners.begin(), owners.end(), user) != owners.end();
  return {false, subject + "owned by " + list + ", not by " + expected + (shared ? " alone" : "") +
                     "; traffic held"};
}

void PortOwnerQuery::Free::operator()(nl_sock* socket) const {
  nl_socket_free(socket);
}

PortOwnerQuery::PortOwnerQuery(std::uint16_t port) : port_(port) {}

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

PortOwners PortOwnerQuery::ask(int interrupt) {
  if (!socket_) {
    if (std::string error = open(); !error.empty()) return error;
  }
  PortOwners answer = exchange(interrupt);
  // Whatever a failed exchange left in the socket is not read as a later answer.
  if (std::holds_alternative<std::string>(answer)) socket_.reset();
  return answer;
}

PortOwners PortOwnerQuery::exchange(int interrupt) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_UDP;
  request.idiag_states = ~0u;  // bound only (closed) as well as connected
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel answers only for sockets whose local port is the companion's
  // (port >= P, then port <= P), so the answer stays small on a busy machine.
  const inet_diag_bc_op filter[4] = {
      {INET_DIAG_BC_S_GE, 8, 20}, {0, 0, port_}, {INET_DIAG_BC_S_LE, 8, 12}, {0, 0, port_}};
  Message message = newRequest(SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, request);
  if (!message || nla_put(message.get(), INET_DIAG_REQ_BYTECODE, sizeof filter, filter) < 0) {
    return std::string("cannot build the request");
  }
  if (const int rc = nl_send_auto(socket_.get(), message.get()); rc < 0) {
    return "cannot send the request: " + libnlText(rc);
  }
  const std::uint32_t sequence = nlmsg_hdr(message.get())->nlmsg_seq;

  std::vector<uid_t> owners;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return std::string("no answer within a second");
    pollfd fds[2] = {{nl_socket_get_fd(socket_.get()), POLLIN, 0}, {interrupt, POLLIN, 0}};
    const int ready = ::poll(fds, interrupt >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return "waiting for the answer: " + platform::systemErrorText(errno);
    if (interrupt >= 0 && fds[1].revents != 0) return std::string("interrupted");
    if (ready == 0) continue;
    sockaddr_nl peer{};
    unsigned char* raw = nullptr;
    const int got = nl_recv(socket_.get(), &peer, &raw, nullptr);
    const std::unique_ptr<unsigned char, FreeBuffer> buffer(raw);
    if (got == -NLE_AGAIN) continue;
    if (got < 0) return "cannot receive the answer: " + libnlText(got);
    if (got == 0 || !buffer) return std::string("an empty answer");
    if (peer.nl_pid != 0) continue;  // only the kernel's word counts
    auto step =
        readPortOwners(buffer.get(), static_cast<std::size_t>(got), sequence, port_, owners);
    if (auto* error = std::get_if<std::string>(&step)) return std::move(*error);
    if (std::get<DumpProgress>(step) == DumpProgress::Done) return owners;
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
        query(guarded),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeError(wake ? 0 : errno) {}

  void check(int interrupt);
  void run();

  const uid_t user;
  const std::uint16_t port;
  const std::shared_ptr<TrafficGate> gate;
  const Say say;
  const NameOf nameOf;
  PortOwnerQuery query;
  platform::UniqueFd wake;  // written once, by stop()
  const int wakeError;
  std::atomic<bool> stopping{false};
  std::string lastLine;  // touched by one thread at a time: start(), then the guard's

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

void CompanionGuard::State::run() {
  const auto interval = static_cast<int>(kCheckInterval.count());
  for (;;) {
    pollfd ready{wake.get(), POLLIN, 0};
    const int n = ::poll(&ready, 1, interval);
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

void CompanionGuard::State::check(int interrupt) {
  const PortOwners found = query.ask(interrupt);
  // An answer cut short by the stop says nothing about the port.
  if (stopping.load()) return;
  // Compared without names, so the user database is read only when something changed.
  const Verdict verdict = judgePort(found, user, port, {});
  gate->set(verdict.flows);
  if (verdict.line == lastLine) return;
  const bool wasHeld = !lastLine.empty();
  lastLine = verdict.line;
  std::string line = judgePort(found, user, port, nameOf).line;
  // A stop that came during the lookup of names has nothing more to hear.
  if (stopping.load()) return;
  if (verdict.flows && wasHeld) {
    const std::uint64_t dropped = gate->takeDropped();
    line += " again (" + std::to_string(dropped) + (dropped == 1 ? " packet" : " packets") +
            " dropped while held)";
  }
  say(line);
}

}  // namespace linuxhost
