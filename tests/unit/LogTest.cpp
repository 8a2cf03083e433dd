// The standard-error writer against a pipe the test holds: order, drops,
// repeats, the exit flush and a reader that is gone.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "UnreadTerminal.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"
#include "platform/linux/LogWriter.h"

namespace {

using namespace std::chrono_literals;
using platform::detail::LogWriter;
constexpr auto kCoalesce = LogWriter::Repeats::Coalesce;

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
      writer.post(i % 2 ? "" : "12:00 ", text, LogWriter::Repeats::Write);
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
       "1 a\n2 b\n5 a\nlast message repeated once\n6 b\nlast message repeated once\n7 "
       "c\n"},
      {"a flush reports the count", {{"", "a"}, {"", "a"}}, "a\nlast message repeated once\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
    LogWriter writer(pipe.write.get(), 1024);
    for (const auto& [stamp, text] : c.posts) writer.post(stamp, text, kCoalesce);
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(pipe.readUntil(c.expected), c.expected);
  }
}

TEST(LogWriter, WritesEveryLifecycleLineInOrderAndCoalescesRelayLinesAroundThem) {
  {
    Pipe pipe;
    LogWriter writer(pipe.write.get(), 1024);
    std::string expected;
    for (int i = 0; i < 200; ++i) {
      const char* text = i % 2 ? "tunnel-host: woken" : "tunnel-host: asleep";
      writer.post("", text, LogWriter::Repeats::Write);
      expected += text + std::string("\n");
    }
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(pipe.readUntil(expected), expected);
  }
  // A count never follows a line it is not about.
  Pipe pipe;
  LogWriter writer(pipe.write.get(), 1024);
  for (int i = 0; i < 3; ++i) writer.post("", "[TUN->UDP] refused", kCoalesce);
  writer.post("", "asleep", LogWriter::Repeats::Write);
  for (int i = 0; i < 2; ++i) writer.post("", "[TUN->UDP] refused", kCoalesce);
  writer.post("", "woken", LogWriter::Repeats::Write);
  EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 5s));
  const std::string expected =
      "[TUN->UDP] refused\nlast message repeated 2 times\nasleep\n"
      "[TUN->UDP] refused\nlast message repeated once\nwoken\n";
  EXPECT_EQ(pipe.readUntil(expected), expected);
}

TEST(LogWriter, ReportsRepeatsASecondAfterTheFirstAndCountsAfresh) {
  Pipe pipe;
  LogWriter writer(pipe.write.get(), 1024);
  const auto start = std::chrono::steady_clock::now();
  writer.post("", "outage", kCoalesce);
  writer.post("", "outage", kCoalesce);
  writer.post("", "outage", kCoalesce);
  const std::string first = "outage\nlast message repeated 2 times\n";
  EXPECT_EQ(pipe.readUntil(first), first);
  EXPECT_GE(std::chrono::steady_clock::now() - start, LogWriter::kRepeatInterval);
  // The counter restarts; the text is still the last one written.
  writer.post("", "outage", kCoalesce);
  writer.post("", "back", kCoalesce);
  const std::string all = first + "last message repeated once\nback\n";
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
  writer.post("", "stuck", kCoalesce);
  // The writer holds "stuck" and waits for room; the queue is empty again.
  ASSERT_TRUE(waitUntil([&] { return writer.queuedLines() == 0; }));
  const auto posted = std::chrono::steady_clock::now();
  std::string expected = filler + "stuck\n";
  for (std::size_t i = 0; i < kCapacity + 5; ++i) {
    writer.post("", "line " + std::to_string(i), kCoalesce);
    if (i < kCapacity) expected += "line " + std::to_string(i) + "\n";
  }
  // Posting did not wait for the reader.
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 1s);
  EXPECT_EQ(writer.queuedLines(), kCapacity);
  expected += "5 log messages dropped\n";
  EXPECT_EQ(pipe.readUntil(expected), expected);
  writer.post("", "after", kCoalesce);
  EXPECT_EQ(pipe.readUntil("after\n"), expected + "after\n");
}

TEST(LogWriter, SurvivesAReaderThatIsGoneAndAReaderThatNeverReads) {
  {
    Pipe pipe;
    pipe.read.reset();
    LogWriter writer(pipe.write.get(), 16);
    writer.post("", "nobody reads this", kCoalesce);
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
    writer.post("", "never read", kCoalesce);
  }
  // The destructor gives up after its bound instead of waiting for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, LogWriter::kExitFlushBound + 2s);
}

TEST(LogWriter, ReturnsWithinItsBoundFromATerminalThatIsNeverRead) {
  UnreadTerminal terminal;
  ASSERT_TRUE(terminal.full);
  const auto start = std::chrono::steady_clock::now();
  {
    LogWriter writer(terminal.slave.get(), 16);
    for (int i = 0; i < 8; ++i) writer.post("", std::string(1000, 'a' + i), kCoalesce);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, LogWriter::kExitFlushBound + 2s);
}

TEST(LogWriter, AnExitFlushAndTheDestructorShareOneBound) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK), 0);
  while (::write(pipe.write.get(), "x", 1) == 1) {
  }
  ASSERT_EQ(::fcntl(pipe.write.get(), F_SETFL, 0), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    LogWriter writer(pipe.write.get(), 16);
    writer.post("", "never read", kCoalesce);
    EXPECT_FALSE(writer.flushAtExit());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * LogWriter::kExitFlushBound);
}

TEST(LogWriter, AThreadThatCannotBeStartedCostsLinesNotTheCaller) {
  bool refuse = true;
  const LogWriter::ThreadStarter starter = [&refuse](std::function<void()> body) {
    if (refuse)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  Pipe pipe;
  {
    LogWriter writer(pipe.write.get(), 4, starter);
    for (int i = 0; i < 6; ++i) writer.post("", "line " + std::to_string(i), kCoalesce);
    EXPECT_FALSE(writer.flush(std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(writer.queuedLines(), 4u);
    refuse = false;
    EXPECT_TRUE(writer.flush(std::chrono::steady_clock::now() + 5s));
  }
  const std::string expected = "line 0\nline 1\nline 2\nline 3\n2 log messages dropped\n";
  EXPECT_EQ(pipe.readUntil(expected), expected);
  // Never started: the lines are lost, the destructor returns.
  refuse = true;
  {
    LogWriter writer(pipe.write.get(), 4, starter);
    writer.post("", "lost", kCoalesce);
  }
  pipe.write.reset();
  EXPECT_EQ(pipe.readUntil("lost"), expected);
}

TEST(EscapeForLogLine, EscapesWhatATerminalWouldActOnAndKeepsPrintableText) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"printable ASCII", "a=1 [x]", "a=1 [x]"},
      {"backslash and the named controls", "a\\b\nc\rd\te", "a\\\\b\\nc\\rd\\te"},
      {"C0 and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"two-, three- and four-byte characters",
       "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"the first and last code points past C1", "\xc2\xa0\xf4\x8f\xbf\xbf",
       "\xc2\xa0\xf4\x8f\xbf\xbf"},
      {"C1 controls, the one-character CSI among them",
       "\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "\\xc2\\x80\\xc2\\x9b"
       "2J\\xc2\\x9f"},
      {"stray continuation bytes", "a\x80\xbf", "a\\x80\\xbf"},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff", "\\xc0\\xc1\\xf5\\xff"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
       "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x80\\x80\\xaf"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"truncated sequences, at the end and before ASCII", "\xe6\x97 \xf0\x9f\x98",
       "\\xe6\\x97 \\xf0\\x9f\\x98"},
      {"a lead byte followed by another lead byte", "\xe6\xc3\xa9", "\\xe6\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::escapeForLogLine(c.in), c.out);
  }
}

}  // namespace
