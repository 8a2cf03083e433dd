// A stop while the companion is absent: the relay socket reports readable for
// a refusal that the send path may take first, and the receive that follows
// must not wait for a datagram that never comes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ProviderFixture.h"
#include "RecvHook.h"

namespace {

using platform::NSData;
using testing_support::Companion;
using testing_support::descriptorIsOpen;
using testing_support::eventually;
using testing_support::optionsFor;
using testing_support::ProviderTest;
using namespace std::chrono_literals;

class StopTest : public ProviderTest {
 protected:
  void TearDown() override { recv_hook::release(); }
};

TEST_F(StopTest, RefusalTakenBeforeTheReceiveLeavesTheStopFree) {
  std::uint16_t port = 0;
  {
    Companion placeholder;  // a port nobody listens on once it is closed
    port = placeholder.port();
  }
  auto result = start(optionsFor(port));
  ASSERT_FALSE(result->error);
  const int fd = provider->udpFD.load();
  ASSERT_GE(fd, 0);

  // The refusal of this datagram makes the socket readable; the handler is
  // held after that report and before its receive.
  recv_hook::holdBeforeRecv(fd);
  ASSERT_TRUE(host->flow().deliver({NSData(10, 0x60)}));
  ASSERT_TRUE(recv_hook::waitUntilHeld());
  // What the next send on the packet-read path would do: take the pending error.
  int pending = 0;
  socklen_t length = sizeof pending;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length), 0);
  EXPECT_EQ(pending, ECONNREFUSED);
  recv_hook::release();

  stop(1);
  const bool closed = eventually([&] { return provider->udpFD.load() == -1; }, 3s);
  if (!closed) {
    // Free the receive stuck in the kernel so the process can end.
    Companion late(port);
    late.sendTo(fd, NSData(1, 0x60));
  }
  EXPECT_TRUE(closed) << "the cancel handler never ran: the event handler is blocked in recv";
  EXPECT_TRUE(eventually([&] { return !descriptorIsOpen(fd); }));
  // The refusal is not a receive error worth a line, and nothing else was said.
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("[UDP->TUN]"), std::string::npos) << m;
}

}  // namespace
