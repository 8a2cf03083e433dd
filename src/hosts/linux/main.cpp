// tunnel-host: runs the provider on a Linux TUN interface.
//
// The main thread owns the lifecycle: it opens the interface, starts the
// provider and then waits on a signalfd and on an eventfd through which the
// provider's completions (which run on other threads) report back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "hosts/linux/CommandLine.h"
#include "hosts/linux/CompanionGuard.h"
#include "hosts/linux/HostLog.h"
#include "hosts/linux/LinuxHost.h"
#include "hosts/linux/ServiceNotifier.h"
#include "hosts/linux/TunDevice.h"
#include "hosts/linux/TunPacketFlow.h"
#include "platform/Dispatch.h"
#include "platform/SystemError.h"
#include "platform/UniqueFd.h"
#include "provider/PacketTunnelProvider.h"

namespace {

using namespace std::chrono_literals;
using linuxhost::hostLine;

constexpr auto kStopTimeout = 10s;
constexpr auto kSocketCloseTimeout = 3s;
constexpr auto kRefusalReportInterval = 1s;

// Something reported to the main thread: a completion, a wake done, or the
// packet flow's loss of the interface.
struct Event {
  enum class Kind { StartCompleted, StopCompleted, SleepCompleted, Woken, InterfaceLost } kind;
  platform::NSErrorRef error;
  std::string cause{};  // why the interface was lost
};

// Completions may run on any thread, or synchronously inside the entry point;
// posting never blocks on the main thread and holds no lock while waking it.
class Mailbox {
 public:
  Mailbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(wake_ ? 0 : errno) {}
  bool valid() const { return static_cast<bool>(wake_); }
  int error() const { return error_; }
  int descriptor() const { return wake_.get(); }

  void post(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  std::deque<Event> take() {
    std::uint64_t count = 0;
    (void)!::read(wake_.get(), &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  platform::UniqueFd wake_;
  int error_;
  std::mutex mutex_;
  std::deque<Event> events_;
};

std::string describeError(const platform::NSErrorRef& error) {
  return error->domain() + " error " + std::to_string(error->code()) + ": " +
         error->localizedDescription();
}

class HostProgram {
 public:
  HostProgram(platform::UniqueFd signals, std::shared_ptr<linuxhost::LinuxHost> host,
              std::shared_ptr<Mailbox> mailbox, std::shared_ptr<linuxhost::PacketRefusals> refusals,
              linuxhost::ServiceNotifier& notifier)
      : signals_(std::move(signals)),
        host_(std::move(host)),
        provider_(std::make_shared<tunnel::PacketTunnelProvider>()),
        mailbox_(std::move(mailbox)),
        refusals_(std::move(refusals)),
        notifier_(notifier) {
    provider_->attachHost(host_);
  }

  ~HostProgram() {
    host_->restoreInterface();
    // The reader's pending handler may hold the provider; drop it before the provider goes.
    host_->shutdown();
  }

  int run(std::optional<platform::NSDictionary> options) {
    provider_->startTunnelWithOptions(std::move(options),
                                      [mailbox = mailbox_](const platform::NSErrorRef& error) {
                                        mailbox->post({Event::Kind::StartCompleted, error});
                                      });
    const int exitCode = loop();
    // The last counts would be lost otherwise.
    reportRefusals();
    return exitCode;
  }

 private:
  int loop() {
    for (;;) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {mailbox_->descriptor(), POLLIN, 0}};
      const int n = ::poll(fds, 2, pollTimeout());
      if (n < 0 && errno != EINTR) {
        hostLine("poll failed: " + platform::systemErrorText(errno));
        return 1;
      }
      if (fds[0].revents & POLLIN) {
        if (auto exitCode = onSignal()) return *exitCode;
      }
      if (fds[1].revents & POLLIN) {
        for (auto& event : mailbox_->take()) {
          if (auto exitCode = onEvent(event)) return *exitCode;
        }
      }
      if (stopDeadline_ && std::chrono::steady_clock::now() > *stopDeadline_) {
        hostLine("the stop did not complete in time");
        return 1;
      }
      if (std::chrono::steady_clock::now() >= lastRefusalReport_ + kRefusalReportInterval) {
        reportRefusals();
      }
    }
  }

  // The packet paths only count refusals, so they never wait on the log; they
  // are told here, at most once a second.
  int pollTimeout() const {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        lastRefusalReport_ + kRefusalReportInterval - std::chrono::steady_clock::now());
    if (stopDeadline_) wait = std::min(wait, std::chrono::milliseconds(100));
    return static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
  }

  void reportRefusals() {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::duration<double> elapsed = now - lastRefusalReport_;
    lastRefusalReport_ = now;
    const auto counts = refusals_->take();
    const std::uint64_t total = counts.total();
    if (total == 0) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed.count());
    hostLine(std::to_string(total) + (total == 1 ? " packet" : " packets") +
             " refused in the last " + seconds + " s (" + linuxhost::describeRefusals(counts) +
             ")");
  }

  std::optional<int> onSignal() {
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != sizeof info) return std::nullopt;
    switch (info.ssi_signo) {
      case SIGINT:
      case SIGTERM:
      case SIGHUP:
      case SIGQUIT:
        beginStop();
        return std::nullopt;
      case SIGUSR1:
        provider_->sleepWithCompletionHandler([mailbox = mailbox_] {
          mailbox->post({Event::Kind::SleepCompleted, nullptr});
        });
        return std::nullopt;
      case SIGUSR2:
        provider_->wake();
        // Behind any sleep completion already posted, so the lines keep the
        // order in which things happened.
        mailbox_->post({Event::Kind::Woken, nullptr});
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  void beginStop() {
    if (!stopRequested_) notifier_.notify("STOPPING=1");
    stopRequested_ = true;
    if (started_) {
      requestStop();
    } else if (!stopDeadline_) {
      // A stop while the start is still under way waits for it (bounded),
      // so the start cannot open a relay socket after the stop has run.
      stopDeadline_ = std::chrono::steady_clock::now() + kStopTimeout;
    }
  }

  void requestStop() {
    if (stopping_) return;
    stopping_ = true;
    stopDeadline_ = std::chrono::steady_clock::now() + kStopTimeout;
    provider_->stopTunnelWithReason(1, [mailbox = mailbox_] {
      mailbox->post({Event::Kind::StopCompleted, nullptr});
    });
  }

  std::optional<int> onEvent(const Event& event) {
    switch (event.kind) {
      case Event::Kind::StartCompleted:
        if (started_ || startFailed_) return std::nullopt;  // a completion called twice
        if (event.error) {
          startFailed_ = true;
          hostLine("start failed: " + describeError(event.error));
          return 1;
        }
        started_ = true;
        hostLine("tunnel started on " + host_->interfaceName());
        if (stopRequested_) {
          requestStop();
        } else {
          notifier_.notify("READY=1\nSTATUS=tunnel started on " + host_->interfaceName());
        }
        return std::nullopt;
      case Event::Kind::StopCompleted:
        return finishStop();
      case Event::Kind::SleepCompleted:
        hostLine("asleep");
        return std::nullopt;
      case Event::Kind::Woken:
        hostLine("woken");
        return std::nullopt;
      case Event::Kind::InterfaceLost:
        // The tunnel cannot carry anything any more: stop it, and let the
        // exit status tell whoever supervises this program.
        interfaceLost_ = true;
        hostLine("lost interface " + host_->interfaceName() + ": " + event.cause);
        beginStop();
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The cancel handler closes the relay socket on a worker after the stop
  // completes; the exit waits for it so nothing is cut off half-way.
  int finishStop() {
    const auto deadline = std::chrono::steady_clock::now() + kSocketCloseTimeout;
    while (provider_->udpFD.load() >= 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        hostLine("stopped, but the relay socket is still open");
        return 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    hostLine("stopped, relay socket closed");
    return interfaceLost_ ? 1 : 0;
  }

  platform::UniqueFd signals_;
  std::shared_ptr<linuxhost::LinuxHost> host_;
  std::shared_ptr<tunnel::PacketTunnelProvider> provider_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<linuxhost::PacketRefusals> refusals_;
  linuxhost::ServiceNotifier& notifier_;
  std::chrono::steady_clock::time_point lastRefusalReport_ = std::chrono::steady_clock::now();
  bool started_ = false;
  bool startFailed_ = false;
  bool stopRequested_ = false;
  bool stopping_ = false;
  bool interfaceLost_ = false;
  std::optional<std::chrono::steady_clock::time_point> stopDeadline_;
};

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
    platform::flushLog();  // the reason before the usage text
    std::fputs(linuxhost::usageText().c_str(), stderr);
    return 2;
  }
  const auto& config = std::get<linuxhost::HostConfig>(commandLine);

  // Blocked before any thread exists, so every thread inherits the mask and
  // the signals arrive only through the signalfd.
  sigset_t handled;
  sigemptyset(&handled);
  // The usual terminating signals all stop the tunnel and give the interface back.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&handled, signal);
  }
  if (::pthread_sigmask(SIG_BLOCK, &handled, nullptr) != 0) {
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
  auto mailbox = std::make_shared<Mailbox>();
  if (!mailbox->valid()) {
    hostLine("cannot create an eventfd: " + platform::systemErrorText(mailbox->error()));
    return 1;
  }

  // Made before the interface, like the other descriptors; a failure here is
  // only reported (once, on the first notification), never fatal.
  linuxhost::ServiceNotifier notifier(std::getenv("NOTIFY_SOCKET"), hostLine);

  // With a companion user, the gate stays closed until a check finds the port
  // bound by that user alone; the first is made here, before the provider starts.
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
  // Holds the mailbox only: the flow must not keep the provider alive.
  linuxhost::TunPacketFlow::Reports reports{
      [mailbox](const std::string& cause) {
        mailbox->post({Event::Kind::InterfaceLost, nullptr, cause});
      },
      refusals, gate};
  auto host = std::make_shared<linuxhost::LinuxHost>(
      std::get<linuxhost::TunDevice>(std::move(device)), std::move(reports));
  if (const int error = host->startError(); error != 0) {
    hostLine("cannot serve " + host->interfaceName() + " (its packet flow or link watch): " +
             platform::systemErrorText(error));
    if (guard) guard->stop();
    // Attaching alone may have changed a persistent interface.
    host->restoreInterface();
    return 1;
  }
  hostLine("interface " + host->interfaceName() + " ready");

  int exitCode = 0;
  {
    HostProgram program(std::move(signals), std::move(host), std::move(mailbox),
                        std::move(refusals), notifier);
    exitCode = program.run(config.options);
    // Its lines end before the interface is given back.
    if (guard) guard->stop();
  }
  platform::flushLog();
  return exitCode;
}
