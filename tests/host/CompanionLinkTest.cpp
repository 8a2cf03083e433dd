#include "hosts/linux/CompanionLink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "hosts/linux/TunPacketFlow.h"

namespace {

using Change = linuxhost::CompanionLink::Change;
using Changes = std::vector<Change>;

TEST(CompanionLink, OnlyTheRelaysRefusedSendsAndReceivesSilenceIt) {
  const struct {
    const char* message;
    bool silences;
  } cases[] = {
      {"[TUN->UDP] send error: Connection refused", true},
      {"[UDP->TUN] recv error: Connection refused", true},
      {"[TUN->UDP] send error: Message too long", false},
      {"[startTunnel] connect() failed: Connection refused", false},
      {"[UDP->TUN] recv error: Connection refused by a peer", false},
  };
  for (const auto& c : cases) {
    linuxhost::CompanionLink link;
    link.observe(c.message);
    EXPECT_EQ(link.changes(), c.silences ? Changes{Change::FellSilent} : Changes{}) << c.message;
    EXPECT_EQ(link.silent(), c.silences) << c.message;
  }
}

// One line per change, however many refusals and answers came between two looks.
TEST(CompanionLink, ChangesAreToldOnceEachInOrder) {
  linuxhost::CompanionLink link;
  link.answered();
  EXPECT_EQ(link.changes(), Changes{}) << "answering from the start is no change";
  for (int i = 0; i < 3; ++i) link.refused();
  EXPECT_EQ(link.changes(), Changes{Change::FellSilent});
  link.refused();
  EXPECT_EQ(link.changes(), Changes{}) << "still silent";
  link.answered();
  link.answered();
  EXPECT_EQ(link.changes(), Changes{Change::AnswersAgain});
  EXPECT_FALSE(link.silent());
  link.refused();
  link.answered();
  EXPECT_EQ(link.changes(), (Changes{Change::FellSilent, Change::AnswersAgain}));
  link.refused();
  EXPECT_EQ(link.changes(), Changes{Change::FellSilent});
  link.answered();
  link.refused();
  EXPECT_EQ(link.changes(), (Changes{Change::AnswersAgain, Change::FellSilent}));
  EXPECT_TRUE(link.silent());
}

// A companion that only receives never sends, but takes the packets without a
// refusal: a whole look after packets went up with none refused, it answers.
TEST(CompanionLink, PacketsTakenWithoutARefusalTellThatACompanionListens) {
  linuxhost::CompanionLink link;
  link.refused();
  link.look(false);
  EXPECT_EQ(link.changes(), Changes{Change::FellSilent});
  link.look(true);  // packets went up; their refusals may still be on the way
  EXPECT_EQ(link.changes(), Changes{});
  link.refused();
  link.look(true);  // refused: nobody listens
  EXPECT_EQ(link.changes(), Changes{});
  link.look(false);  // the packets before the last look were refused
  EXPECT_EQ(link.changes(), Changes{});
  link.look(true);
  link.look(false);  // sent a whole look ago, nothing refused since
  EXPECT_EQ(link.changes(), Changes{Change::AnswersAgain});
  EXPECT_FALSE(link.silent());
}

// Whatever the companion sends tells that it answers: a packet written, one
// refused, or an empty datagram, which is counted as refused.
TEST(CompanionLink, EveryDatagramOfTheCompanionReachesTheFlowAsAnAnswer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  const platform::UniqueFd peer(fds[1]);
  auto link = std::make_shared<linuxhost::CompanionLink>();
  linuxhost::TunPacketFlow::Reports reports;
  reports.refusals = std::make_shared<linuxhost::PacketRefusals>();
  reports.companion = link;
  linuxhost::TunPacketFlow flow{platform::UniqueFd(fds[0]), reports};

  link->refused();
  flow.noteEmptyDatagram();
  EXPECT_EQ(link->changes(), (Changes{Change::FellSilent, Change::AnswersAgain}));
  const auto counts = reports.refusals->take();
  EXPECT_EQ(counts.empty, 1u);
  EXPECT_EQ(counts.total(), 1u);

  link->refused();
  EXPECT_FALSE(flow.writePackets({platform::NSData{0x45}}, {platform::NSNumber::fromInt64(30)}));
  EXPECT_EQ(link->changes(), (Changes{Change::FellSilent, Change::AnswersAgain}));
  flow.shutdown();
}

}  // namespace
