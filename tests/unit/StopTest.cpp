// The relay socket going away under a running path: a stop while the
// companion is absent (the socket reports readable for a refusal that the send
// path may take first, and the receive that follows must not wait for a
// datagram that never comes), and the socket lost in the middle of a batch.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "ProviderFixture.h"
#include "RecvHook.h"
#include "SendHook.h"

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
  void TearDown() override {
    recv_hook::release();
    send_hook::release();
  }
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

// udpFD becomes -1 (as the cancel handler makes it) while the first packet of
// a batch is being sent: the remaining sends fail and are logged, one more read
// is requested, and its completion ends the loop.
TEST_F(StopTest, SocketLostInTheMiddleOfABatch) {
  Companion companion;
  auto result = start(optionsFor(companion.port()));
  ASSERT_FALSE(result->error);
  const int fd = provider->udpFD.load();
  ASSERT_GE(fd, 0);
  log.clear();

  send_hook::holdBeforeSend(fd);
  std::thread completion([&] {
    host->flow().deliver({NSData(3, 0x61), NSData(3, 0x62), NSData(3, 0x63)});
  });
  ASSERT_TRUE(send_hook::waitUntilHeld());
  provider->udpFD.store(-1);
  send_hook::release();
  completion.join();

  EXPECT_EQ(companion.receive(), NSData(3, 0x61)) << "the first send had its socket";
  EXPECT_FALSE(companion.receive(100ms));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>(2, "[TUN->UDP] send error: Bad file descriptor"));
  EXPECT_EQ(host->flow().outstandingReads(), 1u);
  ASSERT_TRUE(host->flow().deliver({NSData(3, 0x64)}));
  EXPECT_EQ(host->flow().outstandingReads(), 0u);
  EXPECT_EQ(host->flow().readRequests(), 2u);
  EXPECT_FALSE(companion.receive(100ms));
  EXPECT_EQ(log.messages().size(), 2u);

  // Given back, so that the stop's cancel handler closes it.
  provider->udpFD.store(fd);
  stop(1);
  EXPECT_TRUE(eventually([&] { return !descriptorIsOpen(fd); }));
}

}  // namespace
