// tunnel-host: runs the provider on a Linux TUN interface. This is the entry
// point: it reads the command line, makes everything that can fail for want of
// a descriptor before the interface exists, then hands over to HostProgram.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "hosts/linux/BackgroundStart.h"
#include "hosts/linux/CommandLine.h"
#include "hosts/linux/CompanionGuard.h"
#include "hosts/linux/HostLog.h"
#include "hosts/linux/HostProgram.h"
#include "hosts/linux/LinuxHost.h"
#include "hosts/linux/OptionsCheck.h"
#include "hosts/linux/ServiceNotifier.h"
#include "hosts/linux/TunDevice.h"
#include "hosts/linux/TunPacketFlow.h"
#include "platform/Dispatch.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace {

using linuxhost::hostLine;

constexpr const char* kSeeHelp = "see tunnel-host --help for the options";

// A closed 0, 1 or 2 would be given to the next descriptor opened (the
// signalfd, the TUN device), and output meant for it would land there.
bool occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one. Kept open for the life of the process.
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

// What keeps this process from binding the relay port, asked of the kernel
// with a socket bound and closed at once; "" when nothing does. Only a refusal
// is told here: a port in use now may be free by the start, which says so.
std::string relayPortRefusal(std::uint16_t port) {
  platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return {};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ||
      (errno != EACCES && errno != EPERM)) {
    return {};
  }
  return "--relay-port: cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
         platform::systemErrorText(errno) +
         "; it needs CAP_NET_BIND_SERVICE (root, or the capability given to tunnel-host)";
}

}  // namespace

int main(int argc, char** argv) {
  if (!occupyStandardDescriptors()) return 1;
  // Before anything is written: a closed standard error (a usage error piped
  // into `head -1`) must not kill the program, nor later end the tunnel.
  ::signal(SIGPIPE, SIG_IGN);
  const auto commandLine = linuxhost::parseCommandLine(argc, argv);
  if (std::holds_alternative<linuxhost::HelpRequested>(commandLine)) {
    std::fputs(linuxhost::usageText().c_str(), stdout);
    return 0;
  }
  if (std::holds_alternative<linuxhost::VersionRequested>(commandLine)) {
    std::fputs(linuxhost::versionText().c_str(), stdout);
    return 0;
  }
  if (const auto* usage = std::get_if<linuxhost::UsageError>(&commandLine)) {
    hostLine(usage->message);
    hostLine(kSeeHelp);
    return 2;
  }
  const auto& config = std::get<linuxhost::HostConfig>(commandLine);
  // Before anything else exists: no thread, no descriptor the served process
  // would not need.
  platform::UniqueFd readyPipe;
  if (config.background) {
    auto started = linuxhost::startInBackground();
    if (const int* status = std::get_if<int>(&started)) return *status;
    readyPipe = std::get<platform::UniqueFd>(std::move(started));
  }
  // Nothing exists yet: options the start would refuse, or settings this host
  // could not apply, end the program here, with exit 2 (no restart under the unit).
  const auto check = linuxhost::checkStartOptions(config.options);
  for (const auto& warning : check.warnings) hostLine(warning);
  if (!check.error.empty()) {
    hostLine(check.error);
    hostLine(kSeeHelp);
    return 2;
  }
  // The relay port keeps other users off both ends only if neither port is one they may bind.
  if (config.relayPort) {
    const std::string problem = linuxhost::relayPortProblem(*config.relayPort, config.options,
                                                            linuxhost::unprivilegedPortStart());
    if (!problem.empty()) {
      hostLine(problem);
      return 2;
    }
    if (const std::string refusal = relayPortRefusal(*config.relayPort); !refusal.empty()) {
      hostLine(refusal);
      return 2;
    }
  }

  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals arrive only through the signalfd.
  sigset_t handled;
  sigemptyset(&handled);
  // The usual terminating signals all stop the tunnel and give the interface back.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&handled, signal);
  }
  // SIGURG is the packet flow's own: blocked here too, so that only its reader,
  // which unblocks it, takes one sent from outside, where it does nothing.
  sigset_t blocked = handled;
  sigaddset(&blocked, SIGURG);
  if (::pthread_sigmask(SIG_BLOCK, &blocked, nullptr) != 0) {
    hostLine("cannot block signals");
    return 1;
  }
  platform::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals) {
    hostLine("cannot create a signalfd: " + platform::systemErrorText(errno));
    return 1;
  }
  // Everything that can run short of descriptors is made before the interface
  // exists, so such a failure leaves nothing behind. The engine's threads come
  // after the signal mask, which they inherit.
  if (const int error = platform::dispatch::start(); error != 0) {
    hostLine("cannot start the dispatch engine: " + platform::systemErrorText(error));
    return 1;
  }
  auto mailbox = std::make_shared<linuxhost::Mailbox>();
  if (!mailbox->valid()) {
    hostLine("cannot create an eventfd: " + platform::systemErrorText(mailbox->error()));
    return 1;
  }

  // Made before the interface, like the other descriptors; a failure here is
  // only reported (once, on the first notification), never fatal.
  linuxhost::ServiceNotifier notifier(std::getenv("NOTIFY_SOCKET"), hostLine);

  // With a companion user, the gate stays closed until a check sees only that
  // user's sockets at the port; the first is made here, before the provider starts.
  std::shared_ptr<linuxhost::TrafficGate> gate;
  std::unique_ptr<linuxhost::CompanionGuard> guard;
  if (config.companionUser) {
    gate = std::make_shared<linuxhost::TrafficGate>(false);
    const auto options = tunnel::readTunnelOptions(config.options);
    if (!options || options->port < 1 || options->port > 65535) {
      hostLine("--companion-user: the start options name no port to guard; traffic held");
    } else {
      guard = std::make_unique<linuxhost::CompanionGuard>(
          *config.companionUser, static_cast<std::uint16_t>(options->port), gate, hostLine);
      if (const int error = guard->start(); error != 0) {
        hostLine("cannot start the companion guard: " + platform::systemErrorText(error));
        return 1;
      }
    }
  }

  auto device = linuxhost::openTunDevice(config.ifname);
  if (const auto* failure = std::get_if<linuxhost::TunOpenError>(&device)) {
    hostLine("cannot open the TUN interface: " + failure->message);
    return 1;
  }
  auto refusals = std::make_shared<linuxhost::PacketRefusals>();
  auto traffic = std::make_shared<linuxhost::RelayedTraffic>();
  // The relay's refused sends and receives reach it through the log.
  auto companion = std::make_shared<linuxhost::CompanionLink>();
  platform::observeLogMessages(companion);
  // Holds the mailbox only: the flow must not keep the provider alive.
  linuxhost::TunPacketFlow::Reports reports{
      [mailbox](const std::string& cause) {
        mailbox->post({linuxhost::Event::Kind::InterfaceLost, nullptr, cause});
      },
      refusals, gate, traffic, companion};
  auto host = std::make_shared<linuxhost::LinuxHost>(
      std::get<linuxhost::TunDevice>(std::move(device)), std::move(reports));
  if (const int error = host->startError(); error != 0) {
    hostLine("cannot serve " + host->interfaceName() +
             " (its packet flow or link watch): " + platform::systemErrorText(error));
    if (guard) guard->stop();
    // Attaching alone may have changed a persistent interface.
    host->restoreInterface();
    return 1;
  }
  // Not "ready": the start may still fail.
  hostLine("opened interface " + host->interfaceName());

  int exitCode = 0;
  {
    linuxhost::HostProgram program(std::move(signals), std::move(host), std::move(mailbox),
                                   std::move(refusals), std::move(traffic), notifier,
                                   config.relayPort.value_or(0), companion);
    program.whenReady([&readyPipe] { linuxhost::tellReady(readyPipe); });
    exitCode = program.run(config.options);
    // Its lines end before the interface is given back.
    if (guard) guard->stop();
  }
  platform::flushLog();
  return exitCode;
}
