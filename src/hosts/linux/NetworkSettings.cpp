#include "hosts/linux/NetworkSettings.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/SystemError.h"

namespace linuxhost {

platform::NSErrorRef hostError(int error, const std::string& what) {
  return platform::makeError(kHostErrorDomain, error,
                             what + ": " + platform::systemErrorText(error));
}

namespace {

// Metric of the kernel's own prefix route: a route to the same network with it
// replaces that route instead of standing beside it.
constexpr std::uint32_t kPrefixRouteMetric = 256;

std::string ipv6Text(const IPv6Bytes& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

std::optional<IPv6Bytes> parseIPv6(const std::string& text) {
  IPv6Bytes bytes{};
  // c_str() would stop at an embedded NUL and accept a prefix of the text.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<int> prefixLength(const platform::NSNumber& number) {
  const auto value = number.exactInt64();
  if (!value || *value < 0 || *value > 128) return std::nullopt;
  return static_cast<int>(*value);
}

// --- libnl objects, each with its owner ---------------------------------

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};
using NlSocket = std::unique_ptr<nl_sock, Releaser<nl_socket_free>>;
using Link = std::unique_ptr<rtnl_link, Releaser<rtnl_link_put>>;
using Addr = std::unique_ptr<rtnl_addr, Releaser<rtnl_addr_put>>;
using Route = std::unique_ptr<rtnl_route, Releaser<rtnl_route_put>>;
using NlAddr = std::unique_ptr<nl_addr, Releaser<nl_addr_put>>;
using Nexthop = std::unique_ptr<rtnl_nexthop, Releaser<rtnl_route_nh_free>>;

// What the kernel answered to the last request that failed. libnl turns
// kernel errors into its own codes; the error callback keeps the errno and
// the kernel's extended-ack text.
struct KernelAnswer {
  int error = 0;
  std::string message;
};

std::string extendedAckText(const nlmsgerr* err) {
  const auto* header =
      reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(err) - NLMSG_HDRLEN);
  if (!(header->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
  std::size_t payload = sizeof(nlmsgerr);
  if (!(header->nlmsg_flags & NLM_F_CAPPED)) {
    if (err->msg.nlmsg_len < NLMSG_HDRLEN) return {};
    payload += err->msg.nlmsg_len - NLMSG_HDRLEN;
  }
  std::size_t offset = NLMSG_ALIGN(NLMSG_HDRLEN + payload);
  const auto* base = reinterpret_cast<const char*>(header);
  while (offset + sizeof(nlattr) <= header->nlmsg_len) {
    nlattr attribute;
    std::memcpy(&attribute, base + offset, sizeof attribute);
    if (attribute.nla_len < sizeof(nlattr) || offset + attribute.nla_len > header->nlmsg_len) break;
    if ((attribute.nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
      const char* text = base + offset + sizeof(nlattr);
      return std::string(text, ::strnlen(text, attribute.nla_len - sizeof(nlattr)));
    }
    offset += NLA_ALIGN(attribute.nla_len);
  }
  return {};
}

int onKernelError(sockaddr_nl* /*peer*/, nlmsgerr* err, void* arg) {
  auto* answer = static_cast<KernelAnswer*>(arg);
  answer->error = -err->error;
  answer->message = extendedAckText(err);
  return NL_STOP;
}

class Rtnetlink {
 public:
  // Null error: connected.
  platform::NSErrorRef connect() {
    socket_.reset(nl_socket_alloc());
    if (!socket_) return hostError(ENOMEM, "allocating a netlink socket");
    nl_socket_modify_err_cb(socket_.get(), NL_CB_CUSTOM, onKernelError, &answer_);
    if (const int rc = nl_connect(socket_.get(), NETLINK_ROUTE); rc < 0) {
      return failure(rc, "connecting to rtnetlink");
    }
    const int one = 1;
    // Older kernels lack extended acks; the errno alone is still reported.
    (void)::setsockopt(nl_socket_get_fd(socket_.get()), SOL_NETLINK, NETLINK_EXT_ACK, &one,
                       sizeof one);
    return nullptr;
  }

  nl_sock* get() const { return socket_.get(); }
  void clearAnswer() { answer_ = KernelAnswer{}; }

  // The error for a libnl call that returned rc < 0.
  platform::NSErrorRef failure(int rc, const std::string& what) const {
    if (answer_.error > 0) {
      std::string text = what + ": " + platform::systemErrorText(answer_.error);
      if (!answer_.message.empty()) text += " (" + answer_.message + ")";
      return platform::makeError(kHostErrorDomain, answer_.error, std::move(text));
    }
    // No kernel answer: libnl itself failed; it keeps no errno, so EIO stands for it.
    return platform::makeError(kHostErrorDomain, EIO, what + ": " + nl_geterror(rc));
  }

 private:
  NlSocket socket_;
  KernelAnswer answer_;
};

platform::NSErrorRef changeLink(Rtnetlink& netlink, unsigned ifindex, rtnl_link* change,
                                const std::string& what) {
  Link original(rtnl_link_alloc());
  if (!original) return hostError(ENOMEM, what);
  rtnl_link_set_ifindex(original.get(), static_cast<int>(ifindex));
  netlink.clearAnswer();
  if (const int rc = rtnl_link_change(netlink.get(), original.get(), change, 0); rc < 0) {
    return netlink.failure(rc, what);
  }
  return nullptr;
}

NlAddr makeAddress(const IPv6Bytes& bytes, int prefix) {
  NlAddr address(nl_addr_build(AF_INET6, bytes.data(), bytes.size()));
  if (address) nl_addr_set_prefixlen(address.get(), prefix);
  return address;
}

platform::NSErrorRef setMtu(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                            std::uint32_t mtu) {
  const std::string what = "setting MTU " + std::to_string(mtu) + " on " + ifname;
  Link change(rtnl_link_alloc());
  if (!change) return hostError(ENOMEM, what);
  rtnl_link_set_mtu(change.get(), mtu);
  return changeLink(netlink, ifindex, change.get(), what);
}

platform::NSErrorRef addAddress(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                                const AddressStep& step) {
  const std::string what = "adding address " + step.text + " to " + ifname;
  Addr address(rtnl_addr_alloc());
  NlAddr local = makeAddress(step.address, step.prefixLength);
  if (!address || !local) return hostError(ENOMEM, what);
  rtnl_addr_set_ifindex(address.get(), static_cast<int>(ifindex));
  if (const int rc = rtnl_addr_set_local(address.get(), local.get()); rc < 0) {
    return netlink.failure(rc, what);
  }
  rtnl_addr_set_prefixlen(address.get(), step.prefixLength);
  // Nothing else is on this link to collide with; the address is usable at once.
  rtnl_addr_set_flags(address.get(), IFA_F_NODAD);
  netlink.clearAnswer();
  if (const int rc = rtnl_addr_add(netlink.get(), address.get(), NLM_F_REPLACE); rc < 0) {
    return netlink.failure(rc, what);
  }
  return nullptr;
}

platform::NSErrorRef addRoute(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                              const RouteStep& step) {
  const std::string what = "adding route " + step.text + " via " + ifname;
  Route route(rtnl_route_alloc());
  NlAddr destination = makeAddress(step.destination, step.prefixLength);
  Nexthop nexthop(rtnl_route_nh_alloc());
  if (!route || !destination || !nexthop) return hostError(ENOMEM, what);
  rtnl_route_set_family(route.get(), AF_INET6);
  rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_route_set_priority(route.get(), kPrefixRouteMetric);
  if (const int rc = rtnl_route_set_dst(route.get(), destination.get()); rc < 0) {
    return netlink.failure(rc, what);
  }
  rtnl_route_nh_set_ifindex(nexthop.get(), static_cast<int>(ifindex));
  if (step.gateway) {
    NlAddr gateway = makeAddress(*step.gateway, 128);
    if (!gateway) return hostError(ENOMEM, what);
    rtnl_route_nh_set_gateway(nexthop.get(), gateway.get());
  }
  // The route owns the next hop from here on.
  rtnl_route_add_nexthop(route.get(), nexthop.release());
  netlink.clearAnswer();
  if (const int rc = rtnl_route_add(netlink.get(), route.get(), NLM_F_REPLACE); rc < 0) {
    return netlink.failure(rc, what);
  }
  return nullptr;
}

platform::NSErrorRef bringUp(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname) {
  const std::string what = "bringing " + ifname + " up";
  Link change(rtnl_link_alloc());
  if (!change) return hostError(ENOMEM, what);
  rtnl_link_set_flags(change.get(), IFF_UP);
  return changeLink(netlink, ifindex, change.get(), what);
}

}  // namespace

std::variant<SettingsPlan, platform::NSErrorRef> planSettings(
    const platform::NEPacketTunnelNetworkSettings& settings) {
  SettingsPlan plan;
  if (const auto& mtu = settings.mtu()) {
    const auto value = mtu->exactInt64();
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
      return hostError(EINVAL, "MTU " + mtu->description() + " is out of range");
    }
    plan.mtu = static_cast<std::uint32_t>(*value);
  }
  const auto& ipv6 = settings.ipv6Settings();
  if (!ipv6) return plan;

  const auto& addresses = ipv6->addresses();
  const auto& prefixLengths = ipv6->networkPrefixLengths();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto bytes = parseIPv6(addresses[i]);
    if (!bytes) {
      return hostError(EINVAL, "address " + addresses[i] + " is not an IPv6 address");
    }
    if (i >= prefixLengths.size()) {
      return hostError(EINVAL, "address " + addresses[i] + " has no prefix length");
    }
    const auto prefix = prefixLength(prefixLengths[i]);
    if (!prefix) {
      return hostError(EINVAL, "prefix length " + prefixLengths[i].description() + " of address " +
                                   addresses[i] + " is outside 0..128");
    }
    plan.addresses.push_back({*bytes, *prefix, ipv6Text(*bytes) + "/" + std::to_string(*prefix)});
  }

  for (const auto& route : ipv6->includedRoutes()) {
    const auto destination = parseIPv6(route.destinationAddress());
    if (!destination) {
      return hostError(
          EINVAL, "route destination " + route.destinationAddress() + " is not an IPv6 address");
    }
    const auto prefix = prefixLength(route.destinationNetworkPrefixLength());
    if (!prefix) {
      return hostError(EINVAL,
                       "prefix length " + route.destinationNetworkPrefixLength().description() +
                           " of route " + route.destinationAddress() + " is outside 0..128");
    }
    RouteStep step{*destination, *prefix, std::nullopt,
                   ipv6Text(*destination) + "/" + std::to_string(*prefix)};
    if (const auto& gateway = route.gatewayAddress()) {
      step.gateway = parseIPv6(*gateway);
      if (!step.gateway) {
        return hostError(EINVAL, "route gateway " + *gateway + " is not an IPv6 address");
      }
    }
    plan.routes.push_back(std::move(step));
  }
  return plan;
}

platform::NSErrorRef applySettings(const SettingsPlan& plan, unsigned ifindex,
                                   const std::string& ifname) {
  Rtnetlink netlink;
  if (auto error = netlink.connect()) return error;
  // The MTU first: below 1280 the kernel turns IPv6 off on the link, and the
  // addresses that follow would fail for that reason.
  if (plan.mtu) {
    if (auto error = setMtu(netlink, ifindex, ifname, *plan.mtu)) return error;
  }
  for (const auto& address : plan.addresses) {
    if (auto error = addAddress(netlink, ifindex, ifname, address)) return error;
  }
  // IPv6 refuses routes through a link that is down.
  if (auto error = bringUp(netlink, ifindex, ifname)) return error;
  for (const auto& route : plan.routes) {
    if (auto error = addRoute(netlink, ifindex, ifname, route)) return error;
  }
  return nullptr;
}

}  // namespace linuxhost
