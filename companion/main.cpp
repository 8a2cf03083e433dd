// tunnel-echo: an example companion. It answers the ICMPv6 echo requests and
// UDP echo datagrams that the tunnel relays to it, and drops everything else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "EchoPacket.h"
#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"

namespace {

// A standard error nobody reads costs a line at most this long.
constexpr auto kLineBound = std::chrono::seconds(1);

// One write per line, so a line (shorter than PIPE_BUF) reaches a pipe shared with other
// processes whole; poll first, since once it reports room such a write does not block.
// A closed or failing standard error loses the line, nothing more.
void echoLine(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  std::string line = "tunnel-echo: " + platform::escapeForLogLine(text) + '\n';
  const auto deadline = Clock::now() + kLineBound;
  std::size_t written = 0;
  while (written < line.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&out, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

bool closeOnExecNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The stop pipe's write end, for the handler; -1 once it must not be touched.
std::atomic<int> stopPipeInput{-1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only use it so");

void onStopSignal(int) {
  const int savedErrno = errno;
  const int fd = stopPipeInput.load(std::memory_order_relaxed);
  const char byte = 1;
  // A full pipe already says stop.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = savedErrno;
}

// SIGINT and SIGTERM as a readable pipe, so the main loop's poll wakes for them as it does for
// a datagram. The handler writes one byte and nothing else.
class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Blocked first, so no handler runs while the pipe closes; a later signal stays pending and
  // the exit discards it.
  ~StopSignals() {
    if (!installed_) return;
    sigset_t stops = signals();
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    stopPipeInput.store(-1);
  }

  // False with errno set when the pipe or the handlers cannot be had.
  bool install() {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    output_.reset(ends[0]);
    input_.reset(ends[1]);
    // Above the standard streams: were standard error closed at start, a log line written
    // to descriptor 2 would otherwise land here and read as a stop.
    if (!aboveStandardStreams(output_) || !aboveStandardStreams(input_) ||
        !closeOnExecNonBlocking(output_.get()) || !closeOnExecNonBlocking(input_.get())) {
      return false;
    }
    stopPipeInput.store(input_.get());
    installed_ = true;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM}) {
      if (::sigaction(signal, &action, nullptr) != 0) return false;
    }
    // A mask inherited from the parent would keep them from ever arriving.
    sigset_t stops = signals();
    errno = ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return errno == 0;
  }

  int fd() const { return output_.get(); }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
  }

  static bool aboveStandardStreams(platform::UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return true;
    fd.reset(::fcntl(fd.get(), F_DUPFD, STDERR_FILENO + 1));
    return static_cast<bool>(fd);
  }

  platform::UniqueFd output_;
  platform::UniqueFd input_;
  bool installed_ = false;
};

struct Counters {
  std::uint64_t echoRequests = 0;
  std::uint64_t udpEchoed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t notFromRelay = 0;
};

// Answers every datagram already queued on the socket; with a relay port
// (non-zero), only those from 127.0.0.1 at that port.
void serve(int socket, std::uint16_t relayPort, std::vector<std::uint8_t>& buffer,
           Counters& counters) {
  for (;;) {
    sockaddr_in sender{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket, &message, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: drained. ECONNREFUSED and the like are about earlier replies.
      return;
    }
    // Below the unprivileged ports, only the relay can send from its port: anyone else's
    // datagram is not answered, or the answer would go into the tunnel as if it were the
    // relay's.
    if (relayPort != 0 &&
        (message.msg_namelen != sizeof sender || sender.sin_family != AF_INET ||
         sender.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || sender.sin_port != htons(relayPort))) {
      ++counters.notFromRelay;
      continue;
    }
    // A datagram larger than the buffer is not one to answer.
    if (message.msg_flags & MSG_TRUNC) {
      ++counters.dropped;
      continue;
    }
    auto reply = echo::makeReply(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!reply) {
      ++counters.dropped;
      continue;
    }
    const ssize_t sent = ::sendto(socket, reply->packet.data(), reply->packet.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&sender), message.msg_namelen);
    if (sent != static_cast<ssize_t>(reply->packet.size())) {
      ++counters.dropped;
    } else if (reply->kind == echo::ReplyKind::IcmpEchoReply) {
      ++counters.echoRequests;
    } else {
      ++counters.udpEchoed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Answers ICMPv6 echo requests and UDP echo datagrams relayed by the tunnel.",
               "tunnel-echo"};
  int port = -1;
  // Not marked required: CLI11 checks that before it names an unknown option.
  CLI::Option* portOption =
      app.add_option("--port", port, "UDP port to listen on at 127.0.0.1 (0: any free port)")
          ->check(CLI::Range(0, 65535));
  int relayPort = 0;
  app.add_option("--relay-port", relayPort,
                 "answer only datagrams from 127.0.0.1 at this port, the one the tunnel's "
                 "relay is bound to (tunnel-host --relay-port)")
      ->check(CLI::Range(1, 65535));
  app.set_version_flag("--version", "tunnel-echo " TUNNEL_VERSION);
  const auto usageError = [](const std::string& reason) {
    echoLine(reason);
    echoLine("see tunnel-echo --help for the options");
    return 2;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }
  if (portOption->count() == 0) return usageError("--port is required");

  // A closed standard error must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  StopSignals stops;
  if (!stops.install()) {
    echoLine("cannot create descriptors: " + platform::systemErrorText(errno));
    return 1;
  }
  platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!socket || !closeOnExecNonBlocking(socket.get())) {
    echoLine("cannot create descriptors: " + platform::systemErrorText(errno));
    return 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    echoLine("cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
             platform::systemErrorText(errno));
    return 1;
  }
  echoLine("listening on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
           (relayPort != 0 ? ", answering only 127.0.0.1:" + std::to_string(relayPort) : ""));

  Counters counters;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stops.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      echoLine("poll failed: " + platform::systemErrorText(errno));
      return 1;
    }
    if (fds[0].revents & (POLLIN | POLLERR))
      serve(socket.get(), static_cast<std::uint16_t>(relayPort), buffer, counters);
    if (fds[1].revents & POLLIN) break;
  }
  echoLine(std::to_string(counters.echoRequests) + " echo requests answered, " +
           std::to_string(counters.udpEchoed) + " udp echoed, " + std::to_string(counters.dropped) +
           " dropped" +
           (relayPort != 0
                ? ", " + std::to_string(counters.notFromRelay) + " not from the relay ignored"
                : ""));
  return 0;
}
