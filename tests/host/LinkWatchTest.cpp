#include "hosts/linux/LinkWatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using linuxhost::InterfaceEvent;
using linuxhost::IPv6Bytes;
using linuxhost::LinkDecision;
using Kind = InterfaceEvent::Kind;
using Action = LinkDecision::Action;

constexpr unsigned kOurs = 7;

IPv6Bytes ipv6(const char* text) {
  IPv6Bytes bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

// Netlink messages one after another, as the kernel packs them into a datagram.
class Datagram {
 public:
  template <typename Header>
  Datagram& message(std::uint16_t type, const Header& header) {
    start_ = bytes_.size();
    nlmsghdr netlink{};
    netlink.nlmsg_type = type;
    append(&netlink, sizeof netlink);
    append(&header, sizeof header);
    finish();
    return *this;
  }
  Datagram& attribute(std::uint16_t type, const void* data, std::size_t size) {
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    append(&attribute, sizeof attribute);
    append(data, size);
    finish();
    return *this;
  }
  Datagram& attribute(std::uint16_t type, const IPv6Bytes& bytes) {
    return attribute(type, bytes.data(), bytes.size());
  }
  Datagram& attribute(std::uint16_t type, std::uint32_t value) {
    return attribute(type, &value, sizeof value);
  }
  Datagram& attribute(std::uint16_t type, const char* text) {
    return attribute(type, text, std::strlen(text) + 1);
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<InterfaceEvent> parse() const {
    return linuxhost::parseInterfaceEvents(bytes_.data(), bytes_.size(), kOurs);
  }

 private:
  void append(const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), at, at + size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()));
  }
  // The message's length covers everything appended to it so far.
  void finish() {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - start_);
    std::memcpy(bytes_.data() + start_, &length, sizeof length);
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
};

ifinfomsg link(unsigned index, unsigned flags) {
  ifinfomsg header{};
  header.ifi_index = static_cast<int>(index);
  header.ifi_flags = flags;
  return header;
}

ifaddrmsg address(int family, unsigned index, int prefixLength) {
  ifaddrmsg header{};
  header.ifa_family = static_cast<std::uint8_t>(family);
  header.ifa_index = index;
  header.ifa_prefixlen = static_cast<std::uint8_t>(prefixLength);
  return header;
}

rtmsg route(int family, int table, int prefixLength) {
  rtmsg header{};
  header.rtm_family = static_cast<std::uint8_t>(family);
  header.rtm_table = static_cast<std::uint8_t>(table);
  header.rtm_dst_len = static_cast<std::uint8_t>(prefixLength);
  return header;
}

std::string describe(const std::vector<InterfaceEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    char address[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, event.address.data(), address, sizeof address);
    switch (event.kind) {
      case Kind::Link:
        text += event.up ? "up" : "down";
        text += event.name.empty() ? ";" : " " + event.name + ";";
        break;
      case Kind::AddressRemoved:
        text += "address " + std::string(address) + "/" + std::to_string(event.prefixLength) + ";";
        break;
      case Kind::RouteRemoved:
        text += "route " + std::string(address) + "/" + std::to_string(event.prefixLength) + ";";
        break;
      case Kind::Missed:
        text += "missed;";
        break;
      case Kind::Gone:
        text += event.moved ? "moved;" : "gone;";
        break;
    }
  }
  return text;
}

TEST(LinkWatch, ParsesTheEventsAboutItsInterfaceInOrder) {
  Datagram datagram;
  datagram.message(RTM_NEWLINK, link(kOurs, IFF_UP | IFF_RUNNING))
      .message(RTM_NEWLINK, link(kOurs + 1, 0))  // another interface
      .message(RTM_NEWLINK, link(kOurs, IFF_RUNNING))
      .message(RTM_DELADDR, address(AF_INET6, kOurs, 64))
      .attribute(IFA_ADDRESS, ipv6("fd00::2"))
      // A point-to-point address: IFA_LOCAL is its own, IFA_ADDRESS the peer's.
      .message(RTM_DELADDR, address(AF_INET6, kOurs, 128))
      .attribute(IFA_LOCAL, ipv6("fd00::5"))
      .attribute(IFA_ADDRESS, ipv6("fd00::6"))
      .message(RTM_NEWADDR, address(AF_INET6, kOurs, 64))  // additions need no mending
      .attribute(IFA_ADDRESS, ipv6("fd00::3"))
      .message(RTM_DELADDR, address(AF_INET6, kOurs + 1, 64))
      .attribute(IFA_ADDRESS, ipv6("fd00::4"))
      .message(RTM_DELADDR, address(AF_INET, kOurs, 24))
      .attribute(IFA_ADDRESS, std::uint32_t{0x0100000a})
      .message(RTM_DELROUTE, route(AF_INET6, RT_TABLE_MAIN, 64))
      .attribute(RTA_DST, ipv6("fd00::"))
      .attribute(RTA_OIF, std::uint32_t{kOurs})
      .message(RTM_DELROUTE, route(AF_INET6, RT_TABLE_MAIN, 0))  // the default route: no RTA_DST
      .attribute(RTA_OIF, std::uint32_t{kOurs})
      .message(RTM_DELROUTE, route(AF_INET6, RT_TABLE_LOCAL, 128))  // the address's local route
      .attribute(RTA_DST, ipv6("fd00::2"))
      .attribute(RTA_OIF, std::uint32_t{kOurs})
      .message(RTM_DELROUTE, route(AF_INET6, RT_TABLE_MAIN, 64))  // another interface's
      .attribute(RTA_DST, ipv6("fd00::"))
      .attribute(RTA_OIF, std::uint32_t{kOurs + 1})
      .message(RTM_DELLINK, link(kOurs + 1, 0))
      .message(RTM_DELLINK, link(kOurs, 0));
  EXPECT_EQ(describe(datagram.parse()),
            "up;down;address fd00::2/64;address fd00::5/128;route fd00::/64;route ::/0;gone;");
}

TEST(LinkWatch, MalformedMessagesAreLeftOutWithoutReadingPastThem) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* events;
  };
  auto lengthOfFirst = [](Datagram datagram, std::uint32_t length) {
    std::memcpy(datagram.bytes().data(), &length, sizeof length);
    return datagram.bytes();
  };
  auto cut = [](Datagram datagram, std::size_t size) {
    datagram.bytes().resize(size);
    return datagram.bytes();
  };
  Datagram upThenDown;
  upThenDown.message(RTM_NEWLINK, link(kOurs, IFF_UP)).message(RTM_NEWLINK, link(kOurs, 0));
  Datagram addressWithOddAttribute;
  addressWithOddAttribute.message(RTM_DELADDR, address(AF_INET6, kOurs, 64))
      .attribute(IFA_ADDRESS, std::uint32_t{1});  // not 16 bytes
  Datagram linkTooShort;
  linkTooShort.message(RTM_NEWLINK, std::uint16_t{0}).message(RTM_NEWLINK, link(kOurs, IFF_UP));
  const Case cases[] = {
      {"length beyond the datagram", lengthOfFirst(upThenDown, 4096), ""},
      {"length below a header", lengthOfFirst(upThenDown, 4), ""},
      {"second message cut short", cut(upThenDown, upThenDown.bytes().size() - 1), "up;"},
      {"address of the wrong size", addressWithOddAttribute.bytes(), ""},
      {"link message without its header", linkTooShort.bytes(), "up;"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(linuxhost::parseInterfaceEvents(c.bytes.data(), c.bytes.size(), kOurs)),
              c.events)
        << c.name;
  }
}

TEST(LinkWatch, TellsARenameAndAMoveToAnotherNamespaceFromADeletion) {
  Datagram datagram;
  datagram.message(RTM_NEWLINK, link(kOurs, IFF_UP))
      .attribute(IFLA_IFNAME, "ren0")
      .message(RTM_NEWLINK, link(kOurs, IFF_UP))
      .attribute(IFLA_IFNAME, std::uint32_t{0x41414141})  // no terminating NUL: malformed
      .message(RTM_DELLINK, link(kOurs, 0))
      .attribute(IFLA_IFNAME, "ren0")
      .attribute(IFLA_NEW_NETNSID, std::uint32_t{3})
      .message(RTM_DELLINK, link(kOurs, 0));
  EXPECT_EQ(describe(datagram.parse()), "up ren0;moved;gone;");
}

// Cut anywhere, and wherever it starts in memory, a datagram gives the
// events of the messages it holds whole, and nothing is read past its end
// (the sanitizer builds tell).
TEST(LinkWatch, EveryTruncationGivesTheEventsOfTheWholeMessagesBeforeIt) {
  Datagram datagram;
  datagram.message(RTM_NEWLINK, link(kOurs, IFF_UP))
      .attribute(IFLA_IFNAME, "tun0")
      .message(RTM_DELADDR, address(AF_INET6, kOurs, 64))
      .attribute(IFA_LOCAL, ipv6("fd00::5"))
      .attribute(IFA_ADDRESS, ipv6("fd00::6"))
      .message(RTM_DELROUTE, route(AF_INET6, RT_TABLE_MAIN, 64))
      .attribute(RTA_DST, ipv6("fd00::"))
      .attribute(RTA_OIF, std::uint32_t{kOurs})
      .attribute(RTA_TABLE, std::uint32_t{RT_TABLE_MAIN})
      .message(RTM_DELLINK, link(kOurs, 0))
      .attribute(IFLA_NEW_NETNSID, std::uint32_t{1});
  const std::string all = describe(datagram.parse());
  ASSERT_EQ(all, "up tun0;address fd00::5/64;route fd00::/64;moved;");
  const std::vector<std::uint8_t>& bytes = datagram.bytes();
  for (std::size_t offset : {0, 1, 3}) {
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
      // Exactly `size` bytes of their own, so reading past them is caught.
      std::vector<std::uint8_t> storage(offset + size);
      std::copy_n(bytes.begin(), size, storage.begin() + static_cast<std::ptrdiff_t>(offset));
      const std::string got =
          describe(linuxhost::parseInterfaceEvents(storage.data() + offset, size, kOurs));
      EXPECT_EQ(all.compare(0, got.size(), got), 0) << size << " bytes: " << got;
      if (size == bytes.size()) {
        EXPECT_EQ(got, all);
      }
    }
  }
}

TEST(LinkWatch, PacesTheMendingOfWhatKeepsBeingRemoved) {
  using linuxhost::MendPacer;
  using std::chrono::milliseconds;
  const MendPacer::Clock::time_point t0{std::chrono::hours(1)};
  const auto at = [t0](int ms) { return t0 + milliseconds(ms); };
  const std::string route = "route fd00::/64";
  const std::string address = "address fd00::2/64";
  MendPacer pacer;
  EXPECT_FALSE(pacer.due());

  // The first loss in a while is mended at once and said as it is.
  EXPECT_TRUE(pacer.lost(route, at(0)));
  EXPECT_EQ(pacer.mended(at(0)), "lost route fd00::/64; settings applied again");
  EXPECT_FALSE(pacer.due());

  // Lost again and again: held back until a second after its last mending,
  // then mended once and said once with how often. Another setting lost for
  // the first time meanwhile is mended at once, and with it all held back.
  for (int ms = 5; ms < 400; ms += 5) EXPECT_FALSE(pacer.lost(route, at(ms)));
  EXPECT_EQ(pacer.due(), at(1000));
  EXPECT_TRUE(pacer.lost(address, at(500)));
  EXPECT_EQ(pacer.mended(at(500)),
            "lost route fd00::/64 79 times, address fd00::2/64 once in the last 0.5 s; "
            "applied again");
  EXPECT_FALSE(pacer.holding());
  EXPECT_FALSE(pacer.lost(route, at(505)));
  EXPECT_FALSE(pacer.lost(address, at(700)));
  EXPECT_EQ(pacer.due(), at(1500));
  EXPECT_EQ(pacer.mended(at(1500)),
            "lost route fd00::/64 once, address fd00::2/64 once in the last 1.0 s; applied again");

  // Quiet for a second or more: at once again.
  EXPECT_TRUE(pacer.lost(route, at(2500)));
  EXPECT_EQ(pacer.mended(at(2500)), "lost route fd00::/64; settings applied again");

  // A link going down takes what was held back with it: mended when it is up.
  EXPECT_FALSE(pacer.lost(route, at(2600)));
  pacer.forget();
  EXPECT_FALSE(pacer.due());
  EXPECT_FALSE(pacer.holding());
  EXPECT_EQ(pacer.mended(at(3000)), "");
}

InterfaceEvent linkEvent(bool up) {
  InterfaceEvent event;
  event.kind = Kind::Link;
  event.up = up;
  return event;
}

InterfaceEvent removed(Kind kind, const char* text, int prefixLength) {
  InterfaceEvent event;
  event.kind = kind;
  event.address = ipv6(text);
  event.prefixLength = prefixLength;
  return event;
}

linuxhost::SettingsPlan plan() {
  linuxhost::SettingsPlan p;
  p.mtu = 1400;
  p.addresses.push_back({ipv6("fd00::2"), 64, "fd00::2/64"});
  p.routes.push_back({ipv6("fd00::"), 64, std::nullopt, "fd00::/64"});
  return p;
}

// One step of a story: an event (or what applying again found), whether the
// settings are in effect, and what the decision must be.
struct Step {
  enum class What { Event, Applied, FoundDown } what;
  InterfaceEvent event;
  bool inEffect;
  Action expected;
  const char* removed = "";
};

Step on(InterfaceEvent event, bool inEffect, Action expected, const char* what = "") {
  return {Step::What::Event, event, inEffect, expected, what};
}
Step appliedAgain() {
  return {Step::What::Applied, {}, true, Action::None};
}
Step foundDown(Action expected) {
  return {Step::What::FoundDown, {}, true, expected};
}

TEST(LinkWatch, DecidesOnlyOnWhatTheHostDidNotDoItself) {
  struct Story {
    const char* name;
    bool upAtStart;
    std::vector<Step> steps;
  };
  const InterfaceEvent down = linkEvent(false);
  const InterfaceEvent up = linkEvent(true);
  const InterfaceEvent missed{Kind::Missed};
  const Story stories[] = {
      {"the host's own changes, seen after the settings took effect",
       false,
       {on(down, true, Action::None),  // the MTU set on the down link
        on(up, true, Action::None)}},
      {"down and up under running settings",
       true,
       {on(down, true, Action::ReportDown),
        on(down, true, Action::None),  // the carrier, or anything else of a down link
        on(removed(Kind::AddressRemoved, "fd00::2", 64), true, Action::None),
        on(removed(Kind::RouteRemoved, "fd00::", 64), true, Action::None),
        on(up, true, Action::ApplyAfterUp), appliedAgain(), on(up, true, Action::None),
        on(down, true, Action::ReportDown)}},
      {"down and up before any settings, or after they were given back",
       true,
       {on(down, false, Action::None), on(up, false, Action::None), on(up, true, Action::None),
        on(down, false, Action::None), on(up, true, Action::None)}},
      {"down again while applying after up: said once",
       true,
       {on(down, true, Action::ReportDown), on(up, true, Action::ApplyAfterUp),
        foundDown(Action::None), on(down, true, Action::None), on(up, true, Action::ApplyAfterUp),
        appliedAgain()}},
      {"removals of what the settings asked for, and of what they did not",
       true,
       {on(removed(Kind::AddressRemoved, "fd00::2", 64), true, Action::ApplyAfterRemoval,
           "address fd00::2/64"),
        appliedAgain(),
        on(removed(Kind::RouteRemoved, "fd00::", 64), true, Action::ApplyAfterRemoval,
           "route fd00::/64"),
        appliedAgain(), on(removed(Kind::AddressRemoved, "fd00::9", 64), true, Action::None),
        on(removed(Kind::AddressRemoved, "fd00::2", 80), true, Action::None),
        on(removed(Kind::RouteRemoved, "fd00::", 48), true, Action::None),
        on(removed(Kind::AddressRemoved, "fd00::2", 64), false, Action::None)}},
      {"a removal that turns out to be a link going down",
       true,
       {on(removed(Kind::AddressRemoved, "fd00::2", 64), true, Action::ApplyAfterRemoval,
           "address fd00::2/64"),
        foundDown(Action::ReportDown), on(down, true, Action::None),
        on(up, true, Action::ApplyAfterUp)}},
      {"notifications lost",
       true,
       {on(missed, false, Action::None), on(missed, true, Action::ApplyAfterMissed), appliedAgain(),
        on(down, true, Action::ReportDown), on(missed, true, Action::ApplyAfterUp),
        foundDown(Action::None), on(missed, true, Action::ApplyAfterUp), appliedAgain(),
        on(down, true, Action::ReportDown)}},
  };
  const linuxhost::SettingsPlan settings = plan();
  for (const auto& story : stories) {
    LinkDecision decision(story.upAtStart);
    for (std::size_t i = 0; i < story.steps.size(); ++i) {
      const Step& step = story.steps[i];
      SCOPED_TRACE(std::string(story.name) + ", step " + std::to_string(i + 1));
      switch (step.what) {
        case Step::What::Event: {
          const auto decided = decision.onEvent(step.event, step.inEffect ? &settings : nullptr);
          EXPECT_EQ(decided.action, step.expected);
          EXPECT_EQ(decided.removed, step.removed);
          break;
        }
        case Step::What::Applied:
          decision.applied();
          break;
        case Step::What::FoundDown:
          EXPECT_EQ(decision.foundDown(), step.expected);
          break;
      }
    }
  }
}

}  // namespace
