// The packet flow at its limits: it starts with no descriptor to spare, and a
// flow that cannot start says why instead of aborting. Apart from the other
// host tests because one lowers the process's limit, which only a fresh child
// may do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "hosts/linux/TunPacketFlow.h"

namespace {

using namespace std::chrono_literals;

// Runs in the death test's child; the exit status says how the flow behaved.
[[noreturn]] void relayWithoutDescriptors() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) != 0) std::_Exit(3);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(3);
  std::promise<std::size_t> read;
  int error = 0;
  {
    linuxhost::TunPacketFlow flow{platform::UniqueFd(fds[0])};
    error = flow.startError();
    flow.readPacketsWithCompletionHandler(
        [&read](std::vector<platform::NSData> packets, std::vector<platform::NSNumber>) {
          read.set_value(packets.size());
        });
    std::uint8_t framed[sizeof(tun_pi) + 40] = {};
    const tun_pi header{0, htons(ETH_P_IPV6)};
    std::memcpy(framed, &header, sizeof header);
    framed[sizeof header] = 0x60;
    if (::send(fds[1], framed, sizeof framed, 0) != sizeof framed) std::_Exit(3);
    auto got = read.get_future();
    if (got.wait_for(5s) != std::future_status::ready || got.get() != 1) std::_Exit(4);
    flow.shutdown();
  }
  std::fprintf(stderr, "flow start error %d\n", error);
  std::_Exit(error == 0 ? 0 : 1);
}

TEST(TunPacketFlowStartDeathTest, NeedsNoDescriptorOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(relayWithoutDescriptors(), ::testing::ExitedWithCode(0), "flow start error 0");
}

TEST(TunPacketFlowStart, ReportsTheErrnoOfADescriptorItCannotUse) {
  bool completed = false;
  linuxhost::TunPacketFlow flow{platform::UniqueFd()};
  EXPECT_EQ(flow.startError(), EBADF);
  flow.readPacketsWithCompletionHandler(
      [&completed](std::vector<platform::NSData>, std::vector<platform::NSNumber>) {
        completed = true;
      });
  flow.shutdown();
  EXPECT_FALSE(completed);
}

}  // namespace
