// The host's lines on standard error go through the log's writer with a
// share of its queue of their own: a flood of other lines, with a reader that
// does not keep up, drops those lines, not the host's.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/UniqueFd.h"
#include "platform/linux/LogWriter.h"

namespace {

using namespace std::chrono_literals;
using platform::detail::LogWriter;

// A pipe whose reader is not reading yet: full, so the writer's thread holds
// its first line and lines queue up behind it.
struct FullPipe {
  FullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read.reset(fds[0]);
    write.reset(fds[1]);
    if (::fcntl(write.get(), F_SETPIPE_SZ, 4096) < 0 ||
        ::fcntl(write.get(), F_SETFL, O_NONBLOCK) != 0) {
      return;
    }
    while (::write(write.get(), "x", 1) == 1) filler += 'x';
    full = ::fcntl(write.get(), F_SETFL, 0) == 0;
  }
  // Reads until `text` has arrived or five seconds passed; all read so far.
  std::string readUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{read.get(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  platform::UniqueFd read;
  platform::UniqueFd write;
  std::string filler;
  std::string got;
  bool full = false;
};

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HostLog, ReservedLinesPassAFullQueueInOrderWithTheDropsBeforeThem) {
  constexpr auto kWrite = LogWriter::Repeats::Write;
  constexpr auto kReserved = LogWriter::Share::Reserved;
  FullPipe pipe;
  ASSERT_TRUE(pipe.full);
  LogWriter writer(pipe.write.get(), 4, {}, 4);
  writer.post("", "stuck", kWrite);
  ASSERT_TRUE(waitUntil([&] { return writer.queuedLines() == 0; }));
  for (int i = 0; i < 6; ++i) writer.post("", "relay " + std::to_string(i), kWrite);
  writer.post("", "lost interface tt0", kWrite, kReserved);
  writer.post("", "relay 6", kWrite);
  writer.post("", "stopped", kWrite, kReserved);
  // The reserve is bounded too: beyond it even these are dropped and counted.
  for (int i = 0; i < 3; ++i) writer.post("", "more", kWrite, kReserved);
  EXPECT_EQ(writer.queuedLines(), 8u);

  const std::string expected = pipe.filler +
                               "stuck\nrelay 0\nrelay 1\nrelay 2\nrelay 3\n"
                               "2 log messages dropped\nlost interface tt0\n"
                               "1 log messages dropped\nstopped\n"
                               "3 log messages dropped\n";
  EXPECT_EQ(pipe.readUntil(expected), expected);
}

}  // namespace
