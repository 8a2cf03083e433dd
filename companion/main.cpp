// tunnel-echo: an example companion. It answers the ICMPv6 echo requests and
// UDP echo datagrams that the tunnel relays to it, and drops everything else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EchoPacket.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "platform/linux/LogWriter.h"

namespace {

void echoLine(const std::string& text) {
  platform::queueStandardErrorLine("tunnel-echo: ", text);
}

struct Counters {
  std::uint64_t echoRequests = 0;
  std::uint64_t udpEchoed = 0;
  std::uint64_t dropped = 0;
};

// Answers every datagram already queued on the socket.
void serve(int socket, std::vector<std::uint8_t>& buffer, Counters& counters) {
  for (;;) {
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: drained. ECONNREFUSED and the like are about earlier replies.
      return;
    }
    // MSG_TRUNC reports the real length: a datagram larger than the buffer is not one to answer.
    if (static_cast<std::size_t>(n) > buffer.size()) {
      ++counters.dropped;
      continue;
    }
    auto reply = echo::makeReply(std::span(buffer.data(), static_cast<std::size_t>(n)));
    if (!reply) {
      ++counters.dropped;
      continue;
    }
    const ssize_t sent = ::sendto(socket, reply->packet.data(), reply->packet.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&sender), senderLength);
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
  app.add_option("--port", port, "UDP port to listen on at 127.0.0.1 (0: any free port)")
      ->required()
      ->check(CLI::Range(0, 65535));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  // A closed standard error must not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return 1;
  platform::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  platform::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!signals || !socket) {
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
  echoLine("listening on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

  Counters counters;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      echoLine("poll failed: " + platform::systemErrorText(errno));
      return 1;
    }
    if (fds[0].revents & (POLLIN | POLLERR)) serve(socket.get(), buffer, counters);
    if (fds[1].revents & POLLIN) break;
  }
  echoLine(std::to_string(counters.echoRequests) + " echo requests answered, " +
           std::to_string(counters.udpEchoed) + " udp echoed, " + std::to_string(counters.dropped) +
           " dropped");
  platform::flushLog();
  return 0;
}
