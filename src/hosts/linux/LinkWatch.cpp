#include "hosts/linux/LinkWatch.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>

namespace linuxhost {

namespace {

// Larger than any one notification batch the kernel sends in a datagram.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;

// Netlink messages and attributes are 4-byte aligned within a datagram;
// libnl reads their headers in place, so the datagram starts aligned too.
using Aligned = std::uint32_t;
static_assert(alignof(Aligned) >= NLMSG_ALIGNTO && alignof(Aligned) >= alignof(nlmsghdr));

std::string text(const IPv6Bytes& bytes, int prefixLength) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefixLength);
}

// Exactly the size it should have: libnl checks at least the minimum, and a
// longer attribute would be read in part.
void exact(nla_policy& policy, std::uint16_t size) {
  policy.minlen = size;
  policy.maxlen = size;
}

// The family header must be there whole; an attribute that breaks the policy
// leaves the whole message out.
template <typename FamilyHeader, std::size_t N>
const FamilyHeader* parse(nlmsghdr* header, nlattr* (&attributes)[N], nla_policy* policy) {
  if (!nlmsg_valid_hdr(header, sizeof(FamilyHeader))) return nullptr;
  if (nlmsg_parse(header, sizeof(FamilyHeader), attributes, static_cast<int>(N - 1), policy) < 0) {
    return nullptr;
  }
  return static_cast<const FamilyHeader*>(nlmsg_data(header));
}

std::optional<InterfaceEvent> parseLink(nlmsghdr* header, unsigned ifindex) {
  nla_policy policy[IFLA_MAX + 1] = {};
  policy[IFLA_IFNAME].type = NLA_STRING;
  policy[IFLA_IFNAME].maxlen = IFNAMSIZ;
  exact(policy[IFLA_NEW_NETNSID], sizeof(std::int32_t));
  nlattr* attributes[IFLA_MAX + 1] = {};
  const auto* link = parse<ifinfomsg>(header, attributes, policy);
  if (!link || static_cast<unsigned>(link->ifi_index) != ifindex) return std::nullopt;
  InterfaceEvent event;
  event.kind = InterfaceEvent::Kind::Link;
  event.up = (link->ifi_flags & IFF_UP) != 0;
  if (attributes[IFLA_IFNAME]) event.name = nla_get_string(attributes[IFLA_IFNAME]);
  // Only a move to another namespace names where it went.
  event.moved = attributes[IFLA_NEW_NETNSID] != nullptr;
  return event;
}

std::optional<InterfaceEvent> parseAddress(nlmsghdr* header, unsigned ifindex) {
  nla_policy policy[IFA_MAX + 1] = {};
  exact(policy[IFA_LOCAL], sizeof(IPv6Bytes));
  exact(policy[IFA_ADDRESS], sizeof(IPv6Bytes));
  nlattr* attributes[IFA_MAX + 1] = {};
  const auto* address = parse<ifaddrmsg>(header, attributes, policy);
  if (!address || address->ifa_family != AF_INET6 || address->ifa_index != ifindex) {
    return std::nullopt;
  }
  // IFA_LOCAL is the address itself; IFA_ADDRESS only when it is alone (else the peer's).
  const nlattr* local = attributes[IFA_LOCAL] ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
  if (!local) return std::nullopt;
  InterfaceEvent event;
  event.kind = InterfaceEvent::Kind::AddressRemoved;
  event.prefixLength = address->ifa_prefixlen;
  std::memcpy(event.address.data(), nla_data(local), event.address.size());
  return event;
}

std::optional<InterfaceEvent> parseRoute(nlmsghdr* header, unsigned ifindex) {
  nla_policy policy[RTA_MAX + 1] = {};
  exact(policy[RTA_DST], sizeof(IPv6Bytes));
  exact(policy[RTA_OIF], sizeof(std::uint32_t));
  exact(policy[RTA_TABLE], sizeof(std::uint32_t));
  nlattr* attributes[RTA_MAX + 1] = {};
  const auto* route = parse<rtmsg>(header, attributes, policy);
  if (!route || route->rtm_family != AF_INET6 || route->rtm_table != RT_TABLE_MAIN ||
      !attributes[RTA_OIF] || nla_get_u32(attributes[RTA_OIF]) != ifindex ||
      (attributes[RTA_TABLE] && nla_get_u32(attributes[RTA_TABLE]) != RT_TABLE_MAIN)) {
    return std::nullopt;
  }
  InterfaceEvent event;
  event.kind = InterfaceEvent::Kind::RouteRemoved;
  event.prefixLength = route->rtm_dst_len;  // no RTA_DST: the default route, ::/0
  if (attributes[RTA_DST]) {
    std::memcpy(event.address.data(), nla_data(attributes[RTA_DST]), event.address.size());
  }
  return event;
}

// `data` is aligned; libnl only reads through the pointers it is given.
std::vector<InterfaceEvent> parseAligned(Aligned* data, std::size_t size, unsigned ifindex) {
  std::vector<InterfaceEvent> events;
  int left = static_cast<int>(std::min<std::size_t>(size, kReceiveBufferSize));
  for (auto* header = reinterpret_cast<nlmsghdr*>(data); nlmsg_ok(header, left);
       header = nlmsg_next(header, &left)) {
    std::optional<InterfaceEvent> event;
    switch (header->nlmsg_type) {
      case RTM_NEWLINK:
        event = parseLink(header, ifindex);
        break;
      case RTM_DELLINK:
        event = parseLink(header, ifindex);
        if (event) event->kind = InterfaceEvent::Kind::Gone;
        break;
      case RTM_DELADDR:
        event = parseAddress(header, ifindex);
        break;
      case RTM_DELROUTE:
        event = parseRoute(header, ifindex);
        break;
      default:
        break;
    }
    if (event) events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace

std::vector<InterfaceEvent> parseInterfaceEvents(const void* data, std::size_t size,
                                                 unsigned ifindex) {
  size = std::min(size, kReceiveBufferSize);
  std::vector<Aligned> aligned((size + sizeof(Aligned) - 1) / sizeof(Aligned));
  if (size > 0) std::memcpy(aligned.data(), data, size);
  return parseAligned(aligned.data(), size, ifindex);
}

bool MendPacer::lost(const std::string& what, Clock::time_point now) {
  auto setting = std::find_if(settings_.begin(), settings_.end(),
                              [&](const Setting& s) { return s.what == what; });
  if (setting == settings_.end()) setting = settings_.insert(settings_.end(), {what});
  ++setting->losses;
  if (!setting->lastMended || now >= *setting->lastMended + kInterval) return true;
  setting->heldBack = true;
  return false;
}

std::optional<MendPacer::Clock::time_point> MendPacer::due() const {
  std::optional<Clock::time_point> due;
  for (const Setting& s : settings_) {
    if (s.heldBack && (!due || *s.lastMended + kInterval < *due)) due = *s.lastMended + kInterval;
  }
  return due;
}

bool MendPacer::holding() const {
  return std::any_of(settings_.begin(), settings_.end(),
                     [](const Setting& s) { return s.losses > 0; });
}

std::string MendPacer::mended(Clock::time_point now) {
  const bool paced =
      std::any_of(settings_.begin(), settings_.end(), [](const Setting& s) { return s.heldBack; });
  std::string said;
  Clock::duration longest{};
  for (Setting& s : settings_) {
    if (s.losses == 0) continue;
    said += said.empty() ? "lost " : ", ";
    said += s.what;
    // Appended piece by piece: GCC 12's -Wrestrict misreads `" " + std::to_string(n)` at -O3.
    if (paced && s.losses == 1) said += " once";
    if (paced && s.losses != 1) said.append(" ").append(std::to_string(s.losses)).append(" times");
    if (s.heldBack) longest = std::max(longest, now - *s.lastMended);
    s.lastMended = now;
    s.losses = 0;
    s.heldBack = false;
  }
  if (said.empty()) return said;
  if (!paced) return said + "; settings applied again";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(longest).count());
  return said + " in the last " + seconds + " s; applied again";
}

void MendPacer::forget() {
  for (Setting& s : settings_) {
    s.losses = 0;
    s.heldBack = false;
  }
}

LinkDecision::Decision LinkDecision::onEvent(const InterfaceEvent& event,
                                             const SettingsPlan* plan) {
  using Kind = InterfaceEvent::Kind;
  switch (event.kind) {
    case Kind::Link: {
      const bool wasUp = std::exchange(up_, event.up);
      if (!plan) {
        downReported_ = false;
        return {};
      }
      if (wasUp && !up_ && !downReported_) {
        downReported_ = true;
        return {Action::ReportDown, {}};
      }
      if (!wasUp && up_ && downReported_) return {Action::ApplyAfterUp, {}};
      return {};
    }
    case Kind::AddressRemoved:
    case Kind::RouteRemoved: {
      // Removed with a link going down: what comes up again gets it all back.
      if (!plan || !up_ || downReported_) return {};
      const bool address = event.kind == Kind::AddressRemoved;
      const std::string removed = text(event.address, event.prefixLength);
      const bool planned = address ? std::any_of(plan->addresses.begin(), plan->addresses.end(),
                                                 [&](const AddressStep& step) {
                                                   return step.address == event.address &&
                                                          step.prefixLength == event.prefixLength;
                                                 })
                                   : std::any_of(plan->routes.begin(), plan->routes.end(),
                                                 [&](const RouteStep& step) {
                                                   return step.destination == event.address &&
                                                          step.prefixLength == event.prefixLength;
                                                 });
      if (!planned) return {};
      return {Action::ApplyAfterRemoval, (address ? "address " : "route ") + removed};
    }
    case Kind::Missed:
      // Whether it is up is known once the settings are applied again.
      if (!plan) return {};
      return {downReported_ ? Action::ApplyAfterUp : Action::ApplyAfterMissed, {}};
    case Kind::Gone:
      return {};
  }
  return {};
}

void LinkDecision::applied() {
  up_ = true;
  downReported_ = false;
}

LinkDecision::Action LinkDecision::foundDown() {
  up_ = false;
  if (std::exchange(downReported_, true)) return Action::None;
  return Action::ReportDown;
}

LinkWatch::LinkWatch(unsigned ifindex)
    : ifindex_(ifindex),
      socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
  if (!socket_) {
    error_ = errno;
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error_ = errno;
    return;
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) error_ = errno;
}

LinkWatch::~LinkWatch() {
  stop();
}

int LinkWatch::start(Handler handler) {
  if (error_ != 0 || thread_.joinable()) return error_;
  handler_ = std::move(handler);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error_ = e.code().value() > 0 ? e.code().value() : EAGAIN;
  }
  return error_;
}

void LinkWatch::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void LinkWatch::run() {
  std::vector<Aligned> buffer(kReceiveBufferSize / sizeof(Aligned));
  std::optional<Clock::time_point> wakeAt;
  for (;;) {
    int timeout = -1;
    if (wakeAt) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    std::vector<InterfaceEvent> events;
    for (;;) {
      sockaddr_nl sender{};
      socklen_t senderSize = sizeof sender;
      const ssize_t got = ::recvfrom(socket_.get(), buffer.data(), kReceiveBufferSize, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &senderSize);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == ENOBUFS) {
        events.push_back({InterfaceEvent::Kind::Missed});
        continue;
      }
      if (got <= 0) break;               // EAGAIN: all read
      if (sender.nl_pid != 0) continue;  // only the kernel's word counts
      auto parsed = parseAligned(buffer.data(), static_cast<std::size_t>(got), ifindex_);
      std::move(parsed.begin(), parsed.end(), std::back_inserter(events));
    }
    if (!events.empty() || (wakeAt && Clock::now() >= *wakeAt)) {
      wakeAt = handler_(std::move(events));
    }
  }
}

}  // namespace linuxhost
