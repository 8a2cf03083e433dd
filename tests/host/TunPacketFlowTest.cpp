// The packet flow over a SOCK_SEQPACKET socket pair, which keeps packet
// boundaries the way a TUN descriptor does.
#include "hosts/linux/TunPacketFlow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::NSData;
using platform::NSNumber;

struct Batch {
  std::vector<NSData> packets;
  std::vector<NSNumber> protocols;
};

// Collects what read handlers receive, across threads.
class Batches {
 public:
  platform::PacketReadHandler handler() {
    return [this](std::vector<NSData> packets, std::vector<NSNumber> protocols) {
      add({std::move(packets), std::move(protocols)});
    };
  }
  void add(Batch batch) {
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
  // Waits (bounded) until `count` batches have arrived.
  std::vector<Batch> waitFor(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
    return batches_;
  }
  std::size_t packetCount() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& b : batches_) n += b.packets.size();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Batch> batches_;
};

class TunPacketFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    peer_.reset(fds[1]);
    flow_ = std::make_shared<linuxhost::TunPacketFlow>(platform::UniqueFd(fds[0]));
  }
  void TearDown() override {
    if (flow_) flow_->shutdown();
  }

  void emit(const NSData& packet) {
    ASSERT_EQ(::send(peer_.get(), packet.data(), packet.size(), 0),
              static_cast<ssize_t>(packet.size()));
  }
  // Reads the way the provider does: the next read is asked for from inside the completion.
  void readForever() {
    flow_->readPacketsWithCompletionHandler(
        [this](std::vector<NSData> packets, std::vector<NSNumber> protocols) {
          batches.add({std::move(packets), std::move(protocols)});
          readForever();
        });
  }
  NSData received() {
    NSData buffer(70000);
    const ssize_t n = ::recv(peer_.get(), buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }

  platform::UniqueFd peer_;
  // Outlives the reader thread: TearDown joins it before members go.
  Batches batches;
  std::shared_ptr<linuxhost::TunPacketFlow> flow_;
};

NSData packet(std::uint8_t first, std::size_t size, std::uint8_t fill) {
  NSData p(size, fill);
  p[0] = first;
  return p;
}

TEST_F(TunPacketFlowTest, ReadAnswersWithEverythingQueuedLabelledByVersion) {
  const NSData v6 = packet(0x60, 1400, 1), v4 = packet(0x45, 20, 2), single = packet(0x60, 1, 3);
  emit(v6);
  emit(v4);
  emit(single);
  flow_->readPacketsWithCompletionHandler(batches.handler());
  const auto got = batches.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packets, (std::vector<NSData>{v6, v4, single}));
  EXPECT_EQ(got[0].protocols,
            (std::vector<NSNumber>{NSNumber::fromInt64(30), NSNumber::fromInt64(2),
                                   NSNumber::fromInt64(30)}));
}

TEST_F(TunPacketFlowTest, BatchesAreBounded) {
  for (int i = 0; i < 70; ++i) emit(packet(0x60, 40, static_cast<std::uint8_t>(i)));
  flow_->readPacketsWithCompletionHandler(batches.handler());
  flow_->readPacketsWithCompletionHandler(batches.handler());
  const auto got = batches.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].packets.size(), linuxhost::TunPacketFlow::kMaxBatch);
  EXPECT_EQ(got[1].packets.size(), 70 - linuxhost::TunPacketFlow::kMaxBatch);
  EXPECT_EQ(got[1].packets.back()[1], 69);  // order kept across batches
}

TEST_F(TunPacketFlowTest, ReadWaitsForAPacketThenAnswersOnce) {
  flow_->readPacketsWithCompletionHandler(batches.handler());
  EXPECT_TRUE(batches.waitFor(1, 100ms).empty()) << "answered with nothing to read";
  emit(packet(0x60, 48, 7));
  const auto got = batches.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packets.size(), 1u);
  emit(packet(0x60, 48, 8));
  EXPECT_EQ(batches.waitFor(2, 100ms).size(), 1u) << "one read, one answer";
}

// The provider asks for the next batch from inside the completion.
TEST_F(TunPacketFlowTest, ReadingAgainFromInsideTheCompletionKeepsPacketsFlowing) {
  readForever();
  constexpr int kPackets = 200;
  for (int i = 0; i < kPackets; ++i) emit(packet(0x60, 60, static_cast<std::uint8_t>(i)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (batches.packetCount() < kPackets && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::uint8_t> order;
  for (const auto& batch : batches.waitFor(0)) {
    for (const auto& p : batch.packets) order.push_back(p[1]);
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(order[i], static_cast<std::uint8_t>(i));
}

TEST_F(TunPacketFlowTest, EachWrittenPacketIsOneWrite) {
  const NSData a = packet(0x60, 1500, 1), b = packet(0x60, 1, 2);
  EXPECT_TRUE(flow_->writePackets({a, b}, {NSNumber::fromInt64(30), NSNumber::fromInt64(30)}));
  EXPECT_EQ(received(), a);
  EXPECT_EQ(received(), b);
}

TEST_F(TunPacketFlowTest, ShutdownDropsWaitingHandlersWithoutCallingThem) {
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> called{false};
  flow_->readPacketsWithCompletionHandler(
      [captured = std::move(captured), &called](std::vector<NSData>, std::vector<NSNumber>) {
        called = true;
      });
  flow_->readPacketsWithCompletionHandler([](std::vector<NSData>, std::vector<NSNumber>) {});
  flow_->shutdown();
  EXPECT_TRUE(watch.expired()) << "a dropped handler still holds what it captured";
  emit(packet(0x60, 40, 0));
  flow_->readPacketsWithCompletionHandler(
      [&](std::vector<NSData>, std::vector<NSNumber>) { called = true; });
  flow_.reset();
  EXPECT_FALSE(called.load());
}

}  // namespace
