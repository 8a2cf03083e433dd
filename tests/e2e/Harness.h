// What the end-to-end tests stand on: a network namespace of their own,
// processes started inside it, sockets created inside it, and bounded waits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Why these tests cannot run here (not root, no /dev/net/tun, no ip), or nullopt.
std::optional<std::string> missingPrerequisite();
// CI=true: a missing prerequisite is a failure, not a skip.
bool mustNotSkip();

struct CommandResult {
  int status = -1;  // exit code, 128+N for signal N, -1 when it timed out
  std::string output;
};

// A named network namespace with lo up, deleted again by the destructor.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return static_cast<bool>(fd_); }
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

  // A socket that lives in this namespace, whichever thread uses it later.
  platform::UniqueFd socket(int domain, int type, int protocol) const;

 private:
  std::string name_;
  platform::UniqueFd fd_;
};

// Runs a command to completion (bounded), in the namespace when nsFd >= 0.
CommandResult run(const std::vector<std::string>& argv, milliseconds timeout, int nsFd = -1);

// A process running in a namespace, its standard output and error in a file.
// The destructor kills it if it still runs; it also dies with the test.
class Process {
 public:
  Process(const std::vector<std::string>& argv, int nsFd, std::string logPath);
  // Standard output and error on `outputFd` (a pipe the test holds); log() is empty.
  Process(const std::vector<std::string>& argv, int nsFd, int outputFd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const;
  // Exit code (128+N for signal N), or nullopt if still running at the deadline.
  std::optional<int> waitExit(milliseconds timeout);
  std::string log() const;
  // Waits until the log holds `text`; true when it does.
  bool waitForLog(const std::string& text, milliseconds timeout) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
};

std::string readFile(const std::string& path);

// A fresh private directory for logs, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace e2e
