// The standard-error writer against a pipe the test holds: order, drops,
// repeats, the exit flush and a reader that is gone.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/UniqueFd.h"
#include "platform/linux/LogWriter.h"

namespace {

using namespace std::chrono_literals;
using platform::detail::LogWriter;

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
  // Reads until `text` has arrived or the deadline passes; returns all read.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{read.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(read.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  platform::UniqueFd read;
  platform::UniqueFd write;
  std::string got;
};

bool waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LogWriter, WritesLinesInOrderAndFlushesAtDestruction) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read);
  std::string expected;
  {
    LogWriter writer(pipe.write.get(), 1024);
    for (int i = 0; i < 200; ++i) {
      const std::string text = (i % 2 ? "host: " : "provider: ") + std::to_string(i);
      writer.post(i % 2 ? "" : "12:00 ", text);
      expected += (i % 2 ? "" : "12:00 ") + text + "\n";
    }
  }  // the destructor writes what is queued; the pipe holds it all
  EXPECT_EQ(pipe.readUntil(expected), expected);
}

TEST(LogWriter, CoalescesRepeatsOfRecentLinesUntilANewLine) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> posts;  // stamp, text
    std::string expected;
  };
  const Case cases[] = {
      {"a different line ends the run",
       {{"1 ", "a"}, {"2 ", "a"}, {"3 ", "a"}, {"4 ", "b"}},
       "1 a\nlast message repeated 2 times\n4 b\n"},
      {"one repeat of an earlier line is that line again",
       {{"", "a"}, {"", "b"}, {"", "a"}},
       "a\nb\na\n"},
      {"lines taking turns are counted each, reported after their latest stamp",
       {{"1 ", "a"}, {"2 ", "b"}, {"3 ", "a"}, {"4 ", "b"}, {"5 ", "a"}, {"6 ", "b"}, {"7 ", "c"}},
       "1 a\n2 b\n5 a\nlast message repeated 1 times\n6 b\nlast message repeated 1 times\n7 "
       "c\n"},
      {"a flush reports the count", {{"", "a"}, {"", "a"}}, "a\nlast message repeated 1 times\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    LogWriter writer(pipe.write.get(), 1024);
    for (const auto& [stamp, text] : c.posts) writer.post(stamp, text);
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(pipe.readUntil(c.expected), c.expected);
  }
}

TEST(LogWriter, ReportsRepeatsASecondAfterTheFirstAndCountsAfresh) {
  Pipe pipe;
  LogWriter writer(pipe.write.get(), 1024);
  const auto start = std::chrono::steady_clock::now();
  writer.post("", "outage");
  writer.post("", "outage");
  writer.post("", "outage");
  const std::string first = "outage\nlast message repeated 2 times\n";
  EXPECT_EQ(pipe.readUntil(first), first);
  EXPECT_GE(std::chrono::steady_clock::now() - start, LogWriter::kRepeatInterval);
  // The counter restarts; the text is still the last one written.
  writer.post("", "outage");
  writer.post("", "back");
  const std::string all = first + "last message repeated 1 times\nback\n";
  EXPECT_EQ(pipe.readUntil(all), all);
}

TEST(LogWriter, DropsAndCountsLinesWhileTheDescriptorIsFull) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  std::string filler;
  while (::write(pipe.write.get(), "x", 1) == 1) filler += 'x';
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, 0), 0);

  constexpr std::size_t kCapacity = 8;
  LogWriter writer(pipe.write.get(), kCapacity);
  writer.post("", "stuck");
  // The writer holds "stuck" and waits for room; the queue is empty again.
  ASSERT_TRUE(waitUntil([&] { return writer.queuedLines() == 0; }));
  const auto posted = std::chrono::steady_clock::now();
  std::string expected = filler + "stuck\n";
  for (std::size_t i = 0; i < kCapacity + 5; ++i) {
    writer.post("", "line " + std::to_string(i));
    if (i < kCapacity) expected += "line " + std::to_string(i) + "\n";
  }
  // Posting did not wait for the reader.
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 1s);
  EXPECT_EQ(writer.queuedLines(), kCapacity);
  expected += "5 log messages dropped\n";
  EXPECT_EQ(pipe.readUntil(expected), expected);
  writer.post("", "after");
  EXPECT_EQ(pipe.readUntil("after\n"), expected + "after\n");
}

TEST(LogWriter, SurvivesAReaderThatIsGoneAndAReaderThatNeverReads) {
  {
    Pipe pipe;
    pipe.read.reset();
    LogWriter writer(pipe.write.get(), 16);
    writer.post("", "nobody reads this");
    // EPIPE discards the line instead of raising SIGPIPE at the process.
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 5s));
  }
  Pipe full;
  ASSERT_GE(::fcntl(full.write.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(full.write.get(), F_SETFL, O_NONBLOCK), 0);
  while (::write(full.write.get(), "x", 1) == 1) {
  }
  ASSERT_EQ(::fcntl(full.write.get(), F_SETFL, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    LogWriter writer(full.write.get(), 16);
    writer.post("", "never read");
  }
  // The destructor gives up after its bound instead of waiting for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, LogWriter::kExitFlushBound + 2s);
}

}  // namespace
