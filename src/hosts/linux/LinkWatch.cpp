#include "hosts/linux/LinkWatch.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace linuxhost {

namespace {

// Larger than any one notification batch the kernel sends in a datagram.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;

std::string text(const IPv6Bytes& bytes, int prefixLength) {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/" + std::to_string(prefixLength);
}

// Calls `visit(type, payload, length)` for each well-formed attribute.
template <typename Visit>
void forEachAttribute(const std::uint8_t* at, std::size_t size, Visit visit) {
  while (size >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > size) return;
    visit(attribute.rta_type, at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    const std::size_t step = RTA_ALIGN(attribute.rta_len);
    if (step >= size) return;
    at += step;
    size -= step;
  }
}

std::optional<InterfaceEvent> parseLink(const std::uint8_t* body, std::size_t size,
                                        unsigned ifindex) {
  if (size < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg link;
  std::memcpy(&link, body, sizeof link);
  if (static_cast<unsigned>(link.ifi_index) != ifindex) return std::nullopt;
  InterfaceEvent event;
  event.kind = InterfaceEvent::Kind::Link;
  event.up = (link.ifi_flags & IFF_UP) != 0;
  return event;
}

std::optional<InterfaceEvent> parseAddress(const std::uint8_t* body, std::size_t size,
                                           unsigned ifindex) {
  if (size < sizeof(ifaddrmsg)) return std::nullopt;
  ifaddrmsg address;
  std::memcpy(&address, body, sizeof address);
  if (address.ifa_family != AF_INET6 || address.ifa_index != ifindex) return std::nullopt;
  const std::size_t offset = NLMSG_ALIGN(sizeof address);
  if (offset > size) return std::nullopt;
  bool found = false;
  InterfaceEvent event;
  event.kind = InterfaceEvent::Kind::AddressRemoved;
  event.prefixLength = address.ifa_prefixlen;
  forEachAttribute(body + offset, size - offset,
                   [&](unsigned short type, const std::uint8_t* data, std::size_t length) {
                     // IFA_LOCAL is the address itself; IFA_ADDRESS only when it is alone.
                     if ((type == IFA_LOCAL || (type == IFA_ADDRESS && !found)) &&
                         length == event.address.size()) {
                       std::memcpy(event.address.data(), data, length);
                       found = true;
                     }
                   });
  if (!found) return std::nullopt;
  return event;
}

std::optional<InterfaceEvent> parseRoute(const std::uint8_t* body, std::size_t size,
                                         unsigned ifindex) {
  if (size < sizeof(rtmsg)) return std::nullopt;
  rtmsg route;
  std::memcpy(&route, body, sizeof route);
  if (route.rtm_family != AF_INET6 || route.rtm_table != RT_TABLE_MAIN) return std::nullopt;
  const std::size_t offset = NLMSG_ALIGN(sizeof route);
  if (offset > size) return std::nullopt;
  bool ours = false;
  InterfaceEvent event;
  event.kind = InterfaceEvent::Kind::RouteRemoved;
  event.prefixLength = route.rtm_dst_len;  // no RTA_DST: the default route, ::/0
  std::uint32_t table = RT_TABLE_MAIN;
  forEachAttribute(body + offset, size - offset,
                   [&](unsigned short type, const std::uint8_t* data, std::size_t length) {
                     if (type == RTA_DST && length == event.address.size()) {
                       std::memcpy(event.address.data(), data, length);
                     } else if (type == RTA_OIF && length == sizeof(std::uint32_t)) {
                       std::uint32_t oif;
                       std::memcpy(&oif, data, sizeof oif);
                       ours = oif == ifindex;
                     } else if (type == RTA_TABLE && length == sizeof(std::uint32_t)) {
                       std::memcpy(&table, data, sizeof table);
                     }
                   });
  if (!ours || table != RT_TABLE_MAIN) return std::nullopt;
  return event;
}

}  // namespace

std::vector<InterfaceEvent> parseInterfaceEvents(const void* data, std::size_t size,
                                                 unsigned ifindex) {
  std::vector<InterfaceEvent> events;
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (size >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, at, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) break;
    const std::uint8_t* body = at + NLMSG_HDRLEN;
    const std::size_t length =
        header.nlmsg_len - std::min<std::size_t>(NLMSG_HDRLEN, header.nlmsg_len);
    std::optional<InterfaceEvent> event;
    switch (header.nlmsg_type) {
      case RTM_NEWLINK:
        event = parseLink(body, length, ifindex);
        break;
      case RTM_DELLINK:
        event = parseLink(body, length, ifindex);
        if (event) event->kind = InterfaceEvent::Kind::Gone;
        break;
      case RTM_DELADDR:
        event = parseAddress(body, length, ifindex);
        break;
      case RTM_DELROUTE:
        event = parseRoute(body, length, ifindex);
        break;
      default:
        break;
    }
    if (event) events.push_back(*event);
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= size) break;
    at += step;
    size -= step;
  }
  return events;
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
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    std::vector<InterfaceEvent> events;
    for (;;) {
      sockaddr_nl sender{};
      socklen_t senderSize = sizeof sender;
      const ssize_t got = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&sender), &senderSize);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == ENOBUFS) {
        events.push_back({InterfaceEvent::Kind::Missed});
        continue;
      }
      if (got <= 0) break;               // EAGAIN: all read
      if (sender.nl_pid != 0) continue;  // only the kernel's word counts
      auto parsed = parseInterfaceEvents(buffer.data(), static_cast<std::size_t>(got), ifindex_);
      events.insert(events.end(), parsed.begin(), parsed.end());
    }
    if (!events.empty()) handler_(std::move(events));
  }
}

}  // namespace linuxhost
