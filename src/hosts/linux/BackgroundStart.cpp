#include "hosts/linux/BackgroundStart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "hosts/linux/HostLog.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longer than the served process's own bounded stop.
constexpr auto kExitBound = 15s;

// The exit status of `child` (128 + N for signal N), or nullopt if it still runs at `deadline`.
std::optional<int> waitForExit(pid_t child, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return 1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Stops the serving process, which is in a session of its own: nothing else
// would.
void stopChild(pid_t child) {
  ::kill(child, SIGTERM);
  if (!waitForExit(child, Clock::now() + kExitBound)) ::kill(child, SIGKILL);
  platform::flushLog();
}

int waitUntilReady(pid_t child, platform::UniqueFd ready, platform::UniqueFd stops) {
  const auto deadline = Clock::now() + kBackgroundStartBound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = {{ready.get(), POLLIN, 0}, {stops.get(), POLLIN, 0}};
    const int n =
        ::poll(fds, stops ? 2 : 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;  // not up in time
    // Interrupted (Ctrl-C, a timeout(1) around it) or unable to wait: the
    // tunnel is not left running with nobody told its PID.
    signalfd_siginfo info{};
    if (n < 0 ||
        ((fds[1].revents & POLLIN) && ::read(stops.get(), &info, sizeof info) == sizeof info)) {
      hostLine(n < 0 ? "--background: cannot wait for the tunnel: " +
                           platform::systemErrorText(errno) + "; stopping it"
                     : std::string("--background: interrupted; stopping the tunnel"));
      stopChild(child);
      return n < 0 ? 1 : 128 + static_cast<int>(info.ssi_signo);
    }
    char byte = 0;
    const ssize_t got = n > 0 ? ::read(ready.get(), &byte, 1) : -1;
    if (got < 0 && errno == EINTR) continue;
    if (got == 1) {
      std::printf("%d\n", static_cast<int>(child));
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // Ended before it was up: its own lines said why; its status says it again.
    if (const auto status = waitForExit(child, Clock::now() + kExitBound)) return *status;
    hostLine("--background: the tunnel's process neither came up nor ended");
    platform::flushLog();
    return 1;
  }
  hostLine("--background: the tunnel was not up after " +
           std::to_string(kBackgroundStartBound.count()) + " s; stopping it");
  stopChild(child);
  return 1;
}

}  // namespace

std::variant<platform::UniqueFd, int> startInBackground() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    hostLine("--background: cannot create a pipe: " + platform::systemErrorText(errno));
    platform::flushLog();
    return 1;
  }
  platform::UniqueFd readEnd(fds[0]);
  platform::UniqueFd writeEnd(fds[1]);
  // Blocked in both processes: the first takes them through a signalfd while
  // it waits; the second blocks them anyway for its own signalfd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, signal);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    hostLine("--background: cannot fork: " + platform::systemErrorText(errno));
    platform::flushLog();
    return 1;
  }
  if (child > 0) {
    writeEnd.reset();
    platform::UniqueFd stops(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
    if (!stops) ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return waitUntilReady(child, std::move(readEnd), std::move(stops));
  }
  readEnd.reset();
  // Out of the caller's session, so its terminal's hangup does not reach the
  // tunnel; off its standard output, so `$(tunnel-host --background ...)`
  // ends with the first process. Standard error stays: the log goes there.
  (void)::setsid();
  const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nowhere >= 0) {
    ::dup2(nowhere, STDIN_FILENO);
    ::dup2(nowhere, STDOUT_FILENO);
    if (nowhere > STDERR_FILENO) ::close(nowhere);
  }
  return writeEnd;
}

void tellReady(platform::UniqueFd& ready) {
  if (!ready) return;
  const char byte = 'R';
  (void)!::write(ready.get(), &byte, 1);
  ready.reset();
}

}  // namespace linuxhost
