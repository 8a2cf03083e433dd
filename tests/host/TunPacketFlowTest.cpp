// The packet flow over a SOCK_SEQPACKET socket pair, which keeps packet
// boundaries the way a TUN descriptor does; the test's end speaks the TUN
// packet-information header.
#include "hosts/linux/TunPacketFlow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_tun.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// What the flow tells its owner.
struct Reported {
  std::shared_ptr<linuxhost::PacketRefusals> refusals =
      std::make_shared<linuxhost::PacketRefusals>();
  std::shared_ptr<linuxhost::RelayedTraffic> traffic =
      std::make_shared<linuxhost::RelayedTraffic>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lost;  // the causes, one per report

  linuxhost::TunPacketFlow::Reports reports() {
    return {[this](const std::string& cause) {
              {
                std::lock_guard lock(mutex);
                lost.push_back(cause);
              }
              changed.notify_all();
            },
            refusals, nullptr, traffic};
  }
  // Waits (bounded) until `count` reports have come.
  std::vector<std::string> waitForLost(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return lost.size() >= count; });
    return lost;
  }
};

class TunPacketFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    peer_.reset(fds[1]);
    flow_ =
        std::make_shared<linuxhost::TunPacketFlow>(platform::UniqueFd(fds[0]), reported.reports());
  }
  void TearDown() override {
    if (flow_) flow_->shutdown();
  }

  // As the kernel hands a packet to the reader: header first, in one read.
  void emit(const NSData& packet, std::uint16_t family = ETH_P_IPV6) {
    NSData framed(sizeof(tun_pi) + packet.size());
    const tun_pi header{0, htons(family)};
    std::memcpy(framed.data(), &header, sizeof header);
    std::copy(packet.begin(), packet.end(), framed.begin() + sizeof header);
    ASSERT_EQ(::send(peer_.get(), framed.data(), framed.size(), 0),
              static_cast<ssize_t>(framed.size()));
  }
  // Reads the way the provider does: the next read is asked for from inside the completion.
  void readForever() {
    flow_->readPacketsWithCompletionHandler(
        [this](std::vector<NSData> packets, std::vector<NSNumber> protocols) {
          batches.add({std::move(packets), std::move(protocols)});
          readForever();
        });
  }
  struct Written {
    std::uint16_t flags;
    std::uint16_t family;
    NSData packet;
  };
  // The next packet the flow wrote, split from its header; nullopt when none is waiting.
  std::optional<Written> written() {
    NSData buffer(70000);
    const ssize_t n = ::recv(peer_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(sizeof(tun_pi))) return std::nullopt;
    tun_pi header{};
    std::memcpy(&header, buffer.data(), sizeof header);
    return Written{header.flags, ntohs(header.proto),
                   NSData(buffer.begin() + sizeof header, buffer.begin() + n)};
  }

  platform::UniqueFd peer_;
  // Outlive the reader thread: TearDown joins it before members go.
  Batches batches;
  Reported reported;
  std::shared_ptr<linuxhost::TunPacketFlow> flow_;
};

// A version 6 packet of a header's length or more says its own payload length.
NSData packet(std::uint8_t first, std::size_t size, std::uint8_t fill) {
  NSData p(size, fill);
  p[0] = first;
  if (first >> 4 == 6 && size >= 40) {
    p[4] = static_cast<std::uint8_t>((size - 40) >> 8);
    p[5] = static_cast<std::uint8_t>(size - 40);
  }
  return p;
}

// As the relay hands on a datagram longer than mtu + 40: its first mtu + 40 bytes.
NSData cutPacket(std::size_t promised, std::size_t kept) {
  NSData p = packet(0x60, promised, 9);
  p.resize(kept);
  return p;
}

// The two ways in: the copies, and the lent bytes the relay writes from.
enum class WriteEntry { Copies, Lent };
const WriteEntry kWriteEntries[] = {WriteEntry::Copies, WriteEntry::Lent};

bool writeThrough(platform::NEPacketTunnelFlow& flow, WriteEntry entry,
                  const std::vector<NSData>& packets, const std::vector<NSNumber>& labels) {
  if (entry == WriteEntry::Copies) return flow.writePackets(packets, labels);
  const std::vector<platform::PacketBytes> lent(packets.begin(), packets.end());
  return flow.writePacketBytes(lent, labels);
}

TEST_F(TunPacketFlowTest, ReadAnswersWithEverythingQueuedLabelledByItsHeader) {
  struct Case {
    std::uint16_t family;
    NSData packet;
    std::optional<std::int64_t> label;  // nullopt: dropped
  };
  const Case cases[] = {
      {ETH_P_IPV6, packet(0x60, 1400, 1), 30},
      {ETH_P_IP, packet(0x45, 20, 2), 2},
      {ETH_P_ARP, packet(0x00, 28, 3), std::nullopt},
      {ETH_P_IPV6, packet(0x60, 1, 4), 30},
      // The header, not the first nibble, says what a packet is.
      {ETH_P_IP, packet(0x60, 40, 5), 2},
      {0, packet(0x45, 20, 6), std::nullopt},
  };
  std::vector<NSData> kept;
  std::vector<NSNumber> labels;
  for (const auto& c : cases) {
    emit(c.packet, c.family);
    if (c.label) {
      kept.push_back(c.packet);
      labels.push_back(NSNumber::fromInt64(*c.label));
    }
  }
  // Shorter than a header: nothing to tell what it is.
  ASSERT_EQ(::send(peer_.get(), "\x00\x00", 2, 0), 2);
  flow_->readPacketsWithCompletionHandler(batches.handler());
  const auto got = batches.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].packets, kept);
  EXPECT_EQ(got[0].protocols, labels);
  const auto counts = reported.refusals->take();
  EXPECT_EQ(counts.unknownFamily, 3u);
  EXPECT_EQ(counts.total(), 3u);
  // Relayed up: what was handed over, without the header.
  EXPECT_EQ(reported.traffic->upPackets.load(), kept.size());
  EXPECT_EQ(reported.traffic->upBytes.load(), 1400u + 20 + 1 + 40);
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

// Lent, the packets lie where they were read, a batch after another in one
// buffer: large and small ones come out whole and in order however the
// batches fall.
TEST_F(TunPacketFlowTest, LentPacketsComeOutWholeAndInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<NSData> got;
  std::function<void()> readLent = [&] {
    flow_->readPacketBytesWithCompletionHandler([&](std::span<const platform::PacketBytes> lent) {
      {
        std::lock_guard lock(mutex);
        for (const auto bytes : lent) got.emplace_back(bytes.begin(), bytes.end());
      }
      changed.notify_all();
      readLent();
    });
  };
  std::vector<NSData> sent;
  for (int i = 0; i < 90; ++i) {
    sent.push_back(packet(0x60, i % 3 == 0 ? 9000 : 60, static_cast<std::uint8_t>(i)));
  }
  for (int i = 0; i < 30; ++i) emit(sent[i]);  // queued before the first read
  readLent();
  for (int i = 30; i < 90; ++i) emit(sent[i]);
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return got.size() >= sent.size(); });
  }
  flow_->shutdown();  // before what the handler uses goes
  EXPECT_EQ(got, sent);
  EXPECT_EQ(reported.traffic->upPackets.load(), sent.size());
}

TEST_F(TunPacketFlowTest, EachWrittenPacketIsOneWriteWithTheFamilyOfItsLabel) {
  const NSData a = packet(0x60, 1500, 1), b = packet(0x45, 20, 2), c = packet(0x60, 1, 3);
  for (const WriteEntry entry : kWriteEntries) {
    SCOPED_TRACE(entry == WriteEntry::Lent ? "lent" : "copies");
    EXPECT_TRUE(
        writeThrough(*flow_, entry, {a, b, c},
                     {NSNumber::fromInt64(30), NSNumber::fromInt64(2), NSNumber::fromInt64(30)}));
    for (const auto& [family, expected] :
         {std::pair{ETH_P_IPV6, a}, std::pair{ETH_P_IP, b}, std::pair{ETH_P_IPV6, c}}) {
      const auto got = written();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->flags, 0);
      EXPECT_EQ(got->family, family);
      EXPECT_EQ(got->packet, expected);
    }
    EXPECT_FALSE(written()) << "more writes than packets";
    EXPECT_EQ(reported.refusals->take().total(), 0u);
  }
  // Relayed down: each packet written, without the header.
  EXPECT_EQ(reported.traffic->downPackets.load(), 2 * 3u);
  EXPECT_EQ(reported.traffic->downBytes.load(), 2 * (1500u + 20 + 1));
}

TEST_F(TunPacketFlowTest, PacketsNotWhatTheirLabelSaysAreRefusedBeforeAnyWriteAndCounted) {
  using Counts = linuxhost::PacketRefusals::Counts;
  struct Case {
    const char* what;
    NSData packet;
    std::optional<NSNumber> label;  // nullopt: fewer labels than packets
    std::uint64_t Counts::*counter;
  };
  const Case cases[] = {
      {"version 4 labelled IPv6", packet(0x45, 20, 1), NSNumber::fromInt64(30),
       &Counts::notVersion6},
      {"version 5 labelled IPv6", packet(0x50, 40, 2), NSNumber::fromInt64(30),
       &Counts::notVersion6},
      {"version 6 labelled IPv4", packet(0x60, 40, 3), NSNumber::fromInt64(2),
       &Counts::notVersion4},
      {"labelled neither", packet(0x60, 40, 4), NSNumber::fromInt64(10), &Counts::unknownLabel},
      {"label not a whole number", packet(0x60, 40, 5), NSNumber::fromDouble(30.5),
       &Counts::unknownLabel},
      {"empty", NSData{}, NSNumber::fromInt64(30), &Counts::empty},
      {"cut: its payload length says more", cutPacket(1441, 1440), NSNumber::fromInt64(30),
       &Counts::cut},
      {"only its header, promising a byte", cutPacket(41, 40), NSNumber::fromInt64(30),
       &Counts::cut},
      {"no label", packet(0x60, 40, 6), std::nullopt, &Counts::unknownLabel},
  };
  for (const auto& [c, entry] : [&] {
         std::vector<std::pair<Case, WriteEntry>> all;
         for (const auto& c : cases)
           for (const WriteEntry entry : kWriteEntries) all.emplace_back(c, entry);
         return all;
       }()) {
    SCOPED_TRACE(std::string(c.what) + (entry == WriteEntry::Lent ? ", lent" : ", copies"));
    // Between two good packets, which both still go out, in order.
    const NSData before = packet(0x60, 40, 0xaa), after = packet(0x60, 40, 0xbb);
    std::vector<NSNumber> labels = {NSNumber::fromInt64(30)};
    if (c.label) labels.push_back(*c.label);
    labels.push_back(NSNumber::fromInt64(30));
    std::vector<NSData> packets = {before, c.packet, after};
    if (!c.label) std::swap(packets[1], packets[2]);  // the unlabelled one last
    EXPECT_FALSE(writeThrough(*flow_, entry, packets, labels));
    const auto first = written(), second = written();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->packet, before);
    EXPECT_EQ(second->packet, after);
    EXPECT_FALSE(written()) << "the refused packet was written";
    const Counts counts = reported.refusals->take();
    EXPECT_EQ(counts.total(), 1u);
    EXPECT_EQ(counts.*c.counter, 1u);
  }
  // The refused packets are not counted as relayed.
  EXPECT_EQ(reported.traffic->downPackets.load(), 2 * std::size(cases) * 2);
  EXPECT_EQ(reported.traffic->downBytes.load(), 2 * std::size(cases) * 2 * 40);
  EXPECT_TRUE(reported.waitForLost(1, 0ms).empty()) << "a refusal is no lost interface";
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

// The reader waits in read() itself: a stop must reach it there wherever it
// lands, even just before the read begins, and leave the waiting handler
// uncalled. A stop that missed it would hang here.
TEST(TunPacketFlowStop, ReachesAReaderWaitingInReadWhereverItLands) {
  for (int round = 0; round < 300; ++round) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    platform::UniqueFd peer(fds[1]);
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    std::atomic<bool> called{false};
    {
      linuxhost::TunPacketFlow flow{platform::UniqueFd(fds[0])};
      ASSERT_EQ(flow.startError(), 0);
      flow.readPacketsWithCompletionHandler(
          [captured = std::move(captured), &called](std::vector<NSData>, std::vector<NSNumber>) {
            called = true;
          });
      // From at once (the reader not yet in read()) to well inside the read.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 50 * 4));
      flow.shutdown();
      EXPECT_TRUE(watch.expired()) << "round " << round << ": the waiting handler is still held";
    }
    EXPECT_FALSE(called.load()) << "round " << round;
  }
}

// A TUN descriptor never attached to an interface answers as one whose
// interface was deleted: EBADFD on read and write. Opening one needs no privilege.
TEST(TunPacketFlowLostInterface, IsReportedOnceWhicheverDirectionMeetsItFirst) {
  for (const bool writeFirst : {false, true}) {
    SCOPED_TRACE(writeFirst ? "write first" : "read first");
    platform::UniqueFd detached(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!detached) {
      const char* ci = std::getenv("CI");
      if (ci && std::string(ci) == "true") FAIL() << "cannot open /dev/net/tun";
      GTEST_SKIP() << "needs /dev/net/tun";
    }
    Reported reported;
    Batches batches;
    linuxhost::TunPacketFlow flow(std::move(detached), reported.reports());
    const auto write = [&] {
      EXPECT_FALSE(flow.writePackets({packet(0x60, 40, 1)}, {NSNumber::fromInt64(30)}));
      EXPECT_EQ(reported.refusals->take().interfaceFailed, 1u);
      EXPECT_EQ(reported.traffic->downPackets.load(), 0u) << "a refused write counted as relayed";
      EXPECT_EQ(reported.traffic->downBytes.load(), 0u);
    };

    if (writeFirst) write();
    flow.readPacketsWithCompletionHandler(batches.handler());
    if (!writeFirst) {
      ASSERT_EQ(reported.waitForLost(1, 5s).size(), 1u) << "the reader did not report";
      write();
    }
    // The second direction meets the error too: a write at once, the reader
    // within moments; neither may report it again.
    const auto lost = reported.waitForLost(2, 200ms);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0], "File descriptor in bad state");
    EXPECT_TRUE(batches.waitFor(1, 0ms).empty()) << "a read answered without packets";
  }
}

}  // namespace
