#include "hosts/linux/NetworkSettings.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>

#include "hosts/linux/Privileges.h"
#include "platform/SystemError.h"

namespace linuxhost {

platform::NSErrorRef hostError(int error, const std::string& what) {
  return platform::makeError(kHostErrorDomain, error,
                             what + ": " + platform::systemErrorText(error));
}

namespace {

// The metric of the kernel's own prefix routes: the route ranks as the
// address's own would. It is added with NLM_F_CREATE alone: NLM_F_REPLACE
// would take the place of the first route to the network, on whatever device,
// and NLM_F_EXCL would refuse to stand beside one; without either, IPv6 adds
// ours after a route on another device and answers EEXIST only for the same
// route on our own device.
constexpr std::uint32_t kRouteMetric = 256;

constexpr std::uint32_t kIPv6MinimumMtu = 1280;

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
using Message = std::unique_ptr<nl_msg, Releaser<nlmsg_free>>;
using Callbacks = std::unique_ptr<nl_cb, Releaser<nl_cb_put>>;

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
    // libnl keeps only its own code ("Unspecific failure" for EMFILE), so the
    // system's reason is read from errno right after.
    errno = 0;
    if (const int rc = nl_connect(socket_.get(), NETLINK_ROUTE); rc < 0) {
      const int error = errno;
      if (error != 0) {
        return hostError(error, "connecting to rtnetlink");
      }
      return failure(rc, "connecting to rtnetlink");
    }
    const int one = 1;
    // Older kernels lack extended acks; the errno alone is still reported.
    (void)::setsockopt(nl_socket_get_fd(socket_.get()), SOL_NETLINK, NETLINK_EXT_ACK, &one,
                       sizeof one);
    return nullptr;
  }

  // Sends a request built with the message API and waits for its acknowledgement.
  platform::NSErrorRef exchange(nl_msg* message, const std::string& what) {
    clearAnswer();
    if (const int rc = nl_send_auto(socket_.get(), message); rc < 0) return failure(rc, what);
    if (const int rc = nl_wait_for_ack(socket_.get()); rc < 0) return failure(rc, what);
    return nullptr;
  }

  // Sends a request that has one answer, hands that to `onReply`, then waits
  // for the acknowledgement.
  platform::NSErrorRef query(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                             const std::string& what) {
    Callbacks socketCallbacks(nl_socket_get_cb(socket_.get()));
    Callbacks callbacks(socketCallbacks ? nl_cb_clone(socketCallbacks.get()) : nullptr);
    if (!callbacks) return hostError(ENOMEM, what);
    nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, onReply, arg);
    clearAnswer();
    if (const int rc = nl_send_auto(socket_.get(), message); rc < 0) return failure(rc, what);
    if (const int rc = nl_recvmsgs(socket_.get(), callbacks.get()); rc < 0) {
      return failure(rc, what);
    }
    if (const int rc = nl_wait_for_ack(socket_.get()); rc < 0) return failure(rc, what);
    return nullptr;
  }

 private:
  void clearAnswer() { answer_ = KernelAnswer{}; }

  // The error for a libnl call that returned rc < 0.
  platform::NSErrorRef failure(int rc, const std::string& what) const {
    if (answer_.error > 0) {
      std::string text = what + ": " + platform::systemErrorText(answer_.error);
      if (!answer_.message.empty()) text += " (" + answer_.message + ")";
      if (answer_.error == EPERM) text += std::string(" (") + kNeedsNetAdmin + ")";
      return platform::makeError(kHostErrorDomain, answer_.error, std::move(text));
    }
    // No kernel answer: libnl itself failed; it keeps no errno, so EIO stands for it.
    return platform::makeError(kHostErrorDomain, EIO, what + ": " + nl_geterror(rc));
  }

  NlSocket socket_;
  KernelAnswer answer_;
};

// A request: the netlink header, the fixed family header, then attributes.
template <typename FamilyHeader>
Message newRequest(int type, int flags, FamilyHeader header) {
  Message message(nlmsg_alloc_simple(type, flags));
  if (message && nlmsg_append(message.get(), &header, sizeof header, NLMSG_ALIGNTO) < 0) {
    message.reset();
  }
  return message;
}

bool putAddress(nl_msg* message, int type, const IPv6Bytes& bytes) {
  return nla_put(message, type, static_cast<int>(bytes.size()), bytes.data()) == 0;
}

// What the link is now, as far as the settings are concerned.
struct LinkState {
  bool answered = false;
  unsigned flags = 0;
  std::uint32_t mtu = 0;
  std::optional<std::uint32_t> minMtu;
  std::optional<std::uint32_t> maxMtu;
};

int onLinkReply(nl_msg* message, void* arg) {
  auto* state = static_cast<LinkState*>(arg);
  nlmsghdr* header = nlmsg_hdr(message);
  if (header->nlmsg_type != RTM_NEWLINK || !nlmsg_valid_hdr(header, sizeof(ifinfomsg))) {
    return NL_SKIP;
  }
  nla_policy policy[IFLA_MAX + 1] = {};
  for (const int type : {IFLA_MTU, IFLA_MIN_MTU, IFLA_MAX_MTU}) policy[type].type = NLA_U32;
  nlattr* attributes[IFLA_MAX + 1] = {};
  if (nlmsg_parse(header, sizeof(ifinfomsg), attributes, IFLA_MAX, policy) < 0 ||
      !attributes[IFLA_MTU]) {
    return NL_SKIP;
  }
  state->answered = true;
  state->flags = static_cast<const ifinfomsg*>(nlmsg_data(header))->ifi_flags;
  state->mtu = nla_get_u32(attributes[IFLA_MTU]);
  if (attributes[IFLA_MIN_MTU]) state->minMtu = nla_get_u32(attributes[IFLA_MIN_MTU]);
  if (attributes[IFLA_MAX_MTU]) state->maxMtu = nla_get_u32(attributes[IFLA_MAX_MTU]);
  return NL_OK;
}

std::variant<LinkState, platform::NSErrorRef> readLink(Rtnetlink& netlink, unsigned ifindex,
                                                       const std::string& ifname) {
  const std::string what = "reading the state of " + ifname;
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = static_cast<int>(ifindex);
  Message message = newRequest(RTM_GETLINK, 0, header);
  if (!message) return hostError(ENOMEM, what);
  LinkState state;
  if (auto error = netlink.query(message.get(), onLinkReply, &state, what)) return error;
  if (!state.answered) return hostError(EIO, what + ": no answer");
  return state;
}

// The device's own limits, checked before anything changes: the kernel's
// refusal would come only after other settings were made.
platform::NSErrorRef checkMtu(const LinkState& link, std::uint32_t mtu, const std::string& ifname) {
  const std::string text = "MTU " + std::to_string(mtu);
  if (link.maxMtu && *link.maxMtu > 0 && mtu > *link.maxMtu) {
    return hostError(
        EINVAL, text + " is above " + ifname + "'s maximum of " + std::to_string(*link.maxMtu));
  }
  if (link.minMtu && mtu < *link.minMtu) {
    return hostError(
        EINVAL, text + " is below " + ifname + "'s minimum of " + std::to_string(*link.minMtu));
  }
  return nullptr;
}

// Sets the MTU and/or the link's up flag, whichever is given.
platform::NSErrorRef setLink(Rtnetlink& netlink, unsigned ifindex, std::optional<std::uint32_t> mtu,
                             std::optional<bool> up, const std::string& what) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = static_cast<int>(ifindex);
  if (up) {
    header.ifi_change = IFF_UP;
    header.ifi_flags = *up ? IFF_UP : 0;
  }
  Message message = newRequest(RTM_SETLINK, 0, header);
  if (!message || (mtu && nla_put_u32(message.get(), IFLA_MTU, *mtu) < 0)) {
    return hostError(ENOMEM, what);
  }
  return netlink.exchange(message.get(), what);
}

// Built by hand rather than with rtnl_addr: libnl takes prefix length 0 for "unset".
Message addressRequest(int type, int flags, unsigned ifindex, const AddressStep& step) {
  ifaddrmsg header{};
  header.ifa_family = AF_INET6;
  header.ifa_prefixlen = static_cast<std::uint8_t>(step.prefixLength);
  header.ifa_scope = RT_SCOPE_UNIVERSE;
  header.ifa_index = ifindex;
  Message message = newRequest(type, flags, header);
  if (message && (!putAddress(message.get(), IFA_LOCAL, step.address) ||
                  !putAddress(message.get(), IFA_ADDRESS, step.address))) {
    message.reset();
  }
  return message;
}

// EEXIST: the same address was on the link before us; it is left as it is,
// and not ours to remove.
platform::NSErrorRef addAddress(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                                const AddressStep& step) {
  const std::string what = "adding address " + step.text + " to " + ifname;
  // Never NLM_F_REPLACE: an address already on the link is not ours to change.
  Message message = addressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, step);
  // Nothing else is on this link to collide with: usable at once, no duplicate
  // address detection. No prefix route of the kernel's: the routes are the
  // settings' own, which stand beside other interfaces' instead of replacing them.
  const std::uint32_t flags = IFA_F_NODAD | IFA_F_NOPREFIXROUTE;
  if (!message || nla_put_u32(message.get(), IFA_FLAGS, flags) < 0) {
    return hostError(ENOMEM, what);
  }
  return netlink.exchange(message.get(), what);
}

platform::NSErrorRef deleteAddress(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                                   const AddressStep& step) {
  const std::string what = "removing address " + step.text + " from " + ifname;
  Message message = addressRequest(RTM_DELADDR, 0, ifindex, step);
  if (!message) return hostError(ENOMEM, what);
  return netlink.exchange(message.get(), what);
}

// Also names the device and the metric when deleting, so that only our own
// route matches and never another device's to the same network.
Message routeRequest(int type, int flags, unsigned ifindex, const RouteStep& step) {
  rtmsg header{};
  header.rtm_family = AF_INET6;
  header.rtm_dst_len = static_cast<std::uint8_t>(step.prefixLength);
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_UNIVERSE;
  header.rtm_type = RTN_UNICAST;
  Message message = newRequest(type, flags, header);
  if (message && (!putAddress(message.get(), RTA_DST, step.destination) ||
                  nla_put_u32(message.get(), RTA_OIF, ifindex) < 0 ||
                  nla_put_u32(message.get(), RTA_PRIORITY, kRouteMetric) < 0 ||
                  (step.gateway && !putAddress(message.get(), RTA_GATEWAY, *step.gateway)))) {
    message.reset();
  }
  return message;
}

// EEXIST: the same route was on our device before us; not ours to remove.
platform::NSErrorRef addRoute(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                              const RouteStep& step) {
  const std::string what = "adding route " + step.text + " via " + ifname;
  Message message = routeRequest(RTM_NEWROUTE, NLM_F_CREATE, ifindex, step);
  if (!message) return hostError(ENOMEM, what);
  return netlink.exchange(message.get(), what);
}

platform::NSErrorRef deleteRoute(Rtnetlink& netlink, unsigned ifindex, const std::string& ifname,
                                 const RouteStep& step) {
  const std::string what = "removing route " + step.text + " via " + ifname;
  Message message = routeRequest(RTM_DELROUTE, 0, ifindex, step);
  if (!message) return hostError(ENOMEM, what);
  return netlink.exchange(message.get(), what);
}

bool alreadyThere(const platform::NSErrorRef& error) {
  return error && error->code() == EEXIST;
}

// Applies the plan, noting in `made` each change as it is made.
platform::NSErrorRef apply(Rtnetlink& netlink, const SettingsPlan& plan, unsigned ifindex,
                           const std::string& ifname, InterfaceChanges& made) {
  auto read = readLink(netlink, ifindex, ifname);
  if (auto* error = std::get_if<platform::NSErrorRef>(&read)) return *error;
  const LinkState& link = std::get<LinkState>(read);
  if (plan.mtu) {
    if (auto error = checkMtu(link, *plan.mtu, ifname)) return error;
  }
  // The MTU first: below 1280 the kernel turns IPv6 off on the link.
  if (plan.mtu && *plan.mtu != link.mtu) {
    const std::string what = "setting MTU " + std::to_string(*plan.mtu) + " on " + ifname;
    if (auto error = setLink(netlink, ifindex, plan.mtu, std::nullopt, what)) return error;
    made.originalMtu = link.mtu;
  }
  for (const auto& address : plan.addresses) {
    auto error = addAddress(netlink, ifindex, ifname, address);
    if (!error) {
      made.addresses.push_back(address);
    } else if (!alreadyThere(error)) {
      return error;
    }
  }
  // IPv6 refuses routes through a link that is down.
  if (!(link.flags & IFF_UP)) {
    if (auto error = setLink(netlink, ifindex, std::nullopt, true, "bringing " + ifname + " up")) {
      return error;
    }
    made.broughtUp = true;
  }
  for (const auto& route : plan.routes) {
    auto error = addRoute(netlink, ifindex, ifname, route);
    if (!error) {
      made.routes.push_back(route);
    } else if (!alreadyThere(error)) {
      return error;
    }
  }
  return nullptr;
}

// Our routes and addresses are removed one by one first; only then do the
// MTU and link state go back, which may make the kernel drop addresses of its
// own accord. What is already gone needs no undoing: the interface (ENODEV
// ends it all), a route (ESRCH), an address (EADDRNOTAVAIL; ENXIO when IPv6
// is off on the link). Every step is tried; the first failure is returned.
platform::NSErrorRef undo(Rtnetlink& netlink, const InterfaceChanges& changes, unsigned ifindex,
                          const std::string& ifname) {
  platform::NSErrorRef first;
  // False once the interface is gone.
  auto settle = [&first](const platform::NSErrorRef& error, std::initializer_list<int> gone) {
    if (!error) return true;
    if (error->code() == ENODEV) return false;
    for (const int code : gone) {
      if (error->code() == code) return true;
    }
    if (!first) first = error;
    return true;
  };
  for (auto route = changes.routes.rbegin(); route != changes.routes.rend(); ++route) {
    if (!settle(deleteRoute(netlink, ifindex, ifname, *route), {ESRCH})) return first;
  }
  for (auto address = changes.addresses.rbegin(); address != changes.addresses.rend(); ++address) {
    if (!settle(deleteAddress(netlink, ifindex, ifname, *address), {EADDRNOTAVAIL, ENXIO})) {
      return first;
    }
  }
  if (changes.originalMtu) {
    const std::string what =
        "restoring MTU " + std::to_string(*changes.originalMtu) + " on " + ifname;
    if (!settle(setLink(netlink, ifindex, changes.originalMtu, std::nullopt, what), {})) {
      return first;
    }
  }
  if (changes.broughtUp) {
    settle(setLink(netlink, ifindex, std::nullopt, false, "bringing " + ifname + " down"), {});
  }
  return first;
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
  // Below it the kernel turns IPv6 off on the link, and nothing of it could be applied.
  if (plan.mtu && *plan.mtu < kIPv6MinimumMtu &&
      (!ipv6->addresses().empty() || !ipv6->includedRoutes().empty())) {
    return hostError(EINVAL, "MTU " + std::to_string(*plan.mtu) + " is below IPv6's minimum of " +
                                 std::to_string(kIPv6MinimumMtu));
  }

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
                                   const std::string& ifname, InterfaceChanges& changes) {
  Rtnetlink netlink;
  if (auto error = netlink.connect()) return error;
  InterfaceChanges made;
  if (auto error = apply(netlink, plan, ifindex, ifname, made)) {
    // Half-applied settings are worse than none: the interface goes back as it was.
    if (auto undoError = undo(netlink, made, ifindex, ifname)) {
      return platform::makeError(
          kHostErrorDomain, error->code(),
          error->localizedDescription() +
              "; undoing the settings made so far failed: " + undoError->localizedDescription());
    }
    return error;
  }
  // Settings applied earlier keep what they found: that is what the interface goes back to.
  if (!changes.originalMtu) changes.originalMtu = made.originalMtu;
  changes.broughtUp = changes.broughtUp || made.broughtUp;
  changes.addresses.insert(changes.addresses.end(), made.addresses.begin(), made.addresses.end());
  changes.routes.insert(changes.routes.end(), made.routes.begin(), made.routes.end());
  return nullptr;
}

platform::NSErrorRef undoChanges(InterfaceChanges& changes, unsigned ifindex,
                                 const std::string& ifname) {
  if (changes.empty()) return nullptr;
  const InterfaceChanges undone = std::exchange(changes, {});
  Rtnetlink netlink;
  if (auto error = netlink.connect()) return error;
  return undo(netlink, undone, ifindex, ifname);
}

}  // namespace linuxhost
