// The Linux engine's own cases: a descriptor epoll refuses, an engine that
// cannot start, the bounded exit. On macOS these are libdispatch's business.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ReadSourceSupport.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace {

// The socket pair, the recorder, the bounded wait and the names they use.
using namespace dispatch_testing;

TEST(ReadSourceTest, ADescriptorEpollRefusesIsReported) {
  platform::LogCapture log;
  UniqueFd file(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  const std::string refused = " cannot be watched and will not report: Operation not permitted";
  struct Case {
    const char* what;
    bool atResume;  // else: refused when put back after a handed-off run
  };
  for (const Case& c : {Case{"at resume", true}, Case{"after a handed-off run", false}}) {
    SCOPED_TRACE(c.what);
    log.clear();
    SocketPair pair;
    SocketPair second;  // a second source, so the leader hands each run off
    Events events;
    auto keepsOthersHandedOff = makeSource(second.reader.get(), events);
    keepsOthersHandedOff->resume();
    const int fd = pair.reader.get();
    if (c.atResume) {
      ASSERT_EQ(::dup2(file.get(), fd), fd);
    }
    auto source = ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
    std::atomic<int> runs{0};
    source->setEventHandler([&, fd] {
      char byte;
      (void)::recv(fd, &byte, 1, 0);
      // A regular file on the same number: epoll will not take it back.
      if (::dup2(file.get(), fd) == fd) runs.fetch_add(1);
    });
    source->setCancelHandler([] {});
    source->resume();
    if (!c.atResume) {
      pair.send('x');
      ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    }
    const std::string expected = "read source on descriptor " + std::to_string(fd) + refused;
    EXPECT_TRUE(eventually([&] {
      for (const auto& m : log.messages()) {
        if (m == expected) return true;
      }
      return false;
    })) << expected;
    source->cancel();
    keepsOthersHandedOff->cancel();
    EXPECT_TRUE(events.waitFor(1));  // its cancel handler is done with `events`
  }
}
// Runs in the death test's child: no descriptor may be opened, and the
// exit status says whether the engine reported it and stayed harmless.
[[noreturn]] void startWithoutDescriptors() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(3);
  const int first = platform::dispatch::start();
  const int again = platform::dispatch::start();
  std::atomic<bool> ran{false};
  std::atomic<bool> cancelled{false};
  platform::dispatch::globalQueue(QoS::Default).async([&ran] { ran = true; });
  auto source =
      ReadSource::create(STDIN_FILENO, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([&ran] { ran = true; });
  // What a cancel handler releases (a socket, say) must not leak with the engine.
  source->setCancelHandler([&cancelled] { cancelled = true; });
  source->resume();
  source->cancel();
  source.reset();
  std::fprintf(stderr, "start %d %d ran %d cancelled %d\n", first, again, ran.load() ? 1 : 0,
               cancelled.load() ? 1 : 0);
  std::_Exit(first == EMFILE && again == EMFILE && !ran && cancelled ? 0 : 1);
}

// The engine is process-wide and made on first use, so the threadsafe style
// runs this in a freshly started copy of the binary that has not made it yet.
TEST(DispatchStartDeathTest, ReportsWhyTheEngineCouldNotStartAndThenDropsWorkSafely) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithoutDescriptors(), ::testing::ExitedWithCode(0),
              "start 24 24 ran 0 cancelled 1");
}

// Runs in the death test's child: exits while a worker is inside a handler
// that first submits work (after the exit has begun) and then never returns.
[[noreturn]] void exitWithAWorkerInAHandler() {
  if (platform::dispatch::start() != 0) std::_Exit(3);
  static SocketPair pair;
  static std::promise<void> entered;
  const int fd = pair.reader.get();
  static auto source =
      ReadSource::create(fd, platform::dispatch::globalQueue(QoS::UserInteractive));
  source->setEventHandler([fd] {
    char byte;
    (void)::recv(fd, &byte, 1, 0);
    entered.set_value();
    std::this_thread::sleep_for(300ms);  // the exit is under way by now
    platform::dispatch::globalQueue(QoS::Default).async([] {});
    std::this_thread::sleep_for(60s);
  });
  source->setCancelHandler([] {});
  source->resume();
  pair.send('x');
  entered.get_future().wait();
  std::fputs("exiting\n", stderr);
  std::exit(0);
}

TEST(DispatchExitDeathTest, ExitIsBoundedAndSafeWhileAHandlerRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EXIT(exitWithAWorkerInAHandler(), ::testing::ExitedWithCode(0), "exiting");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << "the exit waited for the handler";
}

}  // namespace
