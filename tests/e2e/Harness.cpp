#include "Harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

constexpr const char* kNamespacePrefix = "tunnel-e2e-";
constexpr milliseconds kIpTimeout{10000};

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Everything the child needs is prepared before fork(); after it the child
// only makes async-signal-safe calls.
int spawn(const std::vector<std::string>& argv, int nsFd, int outputFd) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A test killed on timeout must not leave its tunnel running.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(125);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
  ::dup2(outputFd, STDOUT_FILENO);
  ::dup2(outputFd, STDERR_FILENO);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Namespaces left behind by a test process that was killed (its pid is gone).
void removeStaleNamespaces() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename();
    if (name.rfind(kNamespacePrefix, 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + std::strlen(kNamespacePrefix), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      run({"ip", "netns", "del", name}, kIpTimeout);
    }
  }
}

}  // namespace

std::optional<std::string> missingPrerequisite() {
  if (::geteuid() != 0) {
    return std::string("needs root: it creates network namespaces and TUN interfaces");
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return std::string("needs /dev/net/tun (the tun module)");
  }
  if (run({"ip", "-V"}, kIpTimeout).status != 0) return std::string("needs ip (iproute2)");
  return std::nullopt;
}

bool mustNotSkip() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CommandResult run(const std::vector<std::string>& argv, milliseconds timeout, int nsFd) {
  CommandResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  platform::UniqueFd readEnd(pipeFds[0]);
  platform::UniqueFd writeEnd(pipeFds[1]);
  const int pid = spawn(argv, nsFd, writeEnd.get());
  writeEnd.reset();
  if (pid < 0) return result;

  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd fd{readEnd.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // end of output
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.status = -1;
      return result;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  result.status = decodeStatus(status);
  return result;
}

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  removeStaleNamespaces();
  name_ = kNamespacePrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (run({"ip", "netns", "add", name_}, kIpTimeout).status != 0) {
    name_.clear();
    return;
  }
  fd_.reset(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_ || run({"ip", "-n", name_, "link", "set", "lo", "up"}, kIpTimeout).status != 0) {
    fd_.reset();
  }
}

NetNamespace::~NetNamespace() {
  fd_.reset();
  if (!name_.empty()) run({"ip", "netns", "del", name_}, kIpTimeout);
}

platform::UniqueFd NetNamespace::socket(int domain, int type, int protocol) const {
  platform::UniqueFd result;
  // setns changes only the calling thread, so a short-lived thread enters the
  // namespace; the socket stays bound to it after the thread is gone.
  std::thread([&] {
    if (::setns(fd_.get(), CLONE_NEWNET) == 0) {
      result.reset(::socket(domain, type | SOCK_CLOEXEC, protocol));
    }
  }).join();
  return result;
}

Process::Process(const std::vector<std::string>& argv, int nsFd, std::string logPath)
    : logPath_(std::move(logPath)) {
  platform::UniqueFd log(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (log) pid_ = spawn(argv, nsFd, log.get());
}

Process::Process(const std::vector<std::string>& argv, int nsFd, int outputFd) {
  pid_ = spawn(argv, nsFd, outputFd);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> Process::waitExit(milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = decodeStatus(status);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string Process::log() const {
  return readFile(logPath_);
}

bool Process::waitForLog(const std::string& text, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tunnel-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

}  // namespace e2e
