// The packet flow when no descriptor can be opened: it reports why instead of
// aborting. Apart from the other host tests because it lowers the process's
// limit, which only a fresh child may do.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "hosts/linux/TunPacketFlow.h"

namespace {

// Runs in the death test's child; the exit status says how the flow behaved.
[[noreturn]] void createFlowWithoutDescriptors() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) != 0) std::_Exit(3);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(3);
  bool completed = false;
  int error = 0;
  {
    linuxhost::TunPacketFlow flow{platform::UniqueFd(fds[0])};
    error = flow.startError();
    flow.readPacketsWithCompletionHandler(
        [&completed](std::vector<platform::NSData>, std::vector<platform::NSNumber>) {
          completed = true;
        });
    flow.shutdown();
  }
  std::fprintf(stderr, "flow start error %d\n", error);
  std::_Exit(error == EMFILE && !completed ? 0 : 1);
}

TEST(TunPacketFlowStartDeathTest, ReportsTheErrnoWhenItsWakeupCannotBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(createFlowWithoutDescriptors(), ::testing::ExitedWithCode(0), "flow start error 24");
}

}  // namespace
