#include "hosts/linux/NetworkSettings.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>

#include "hosts/linux/Rtnetlink.h"

namespace linuxhost {

namespace {

// The metric of the kernel's own prefix routes: the route ranks as the
// address's own would. It is added with NLM_F_CREATE alone: NLM_F_REPLACE
// would take the place of the first route to the network, on whatever device,
// and NLM_F_EXCL would refuse to stand beside one; without either, IPv6 adds
// ours after a route on another device and answers EEXIST only for the same
// route on our own device.
constexpr std::uint32_t kRouteMetric = 256;

constexpr std::uint32_t kIPv6MinimumMtu = 1280;

// An address lifetime that never runs out, as rtnetlink spells it.
constexpr std::uint32_t kForever = 0xffffffffU;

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

int onAddressReply(nl_msg* message, void* arg) {
  auto* found = static_cast<std::pair<unsigned, std::vector<FoundAddress>*>*>(arg);
  nlmsghdr* header = nlmsg_hdr(message);
  if (header->nlmsg_type != RTM_NEWADDR || !nlmsg_valid_hdr(header, sizeof(ifaddrmsg))) {
    return NL_SKIP;
  }
  const auto* address = static_cast<const ifaddrmsg*>(nlmsg_data(header));
  // Older kernels answer a dump with every link's addresses.
  if (address->ifa_family != AF_INET6 || address->ifa_index != found->first) return NL_SKIP;
  nla_policy policy[IFA_MAX + 1] = {};
  for (const int type : {IFA_FLAGS, IFA_RT_PRIORITY}) policy[type].type = NLA_U32;
  policy[IFA_PROTO].type = NLA_U8;
  policy[IFA_CACHEINFO].minlen = sizeof(ifa_cacheinfo);
  for (const int type : {IFA_LOCAL, IFA_ADDRESS}) policy[type].minlen = sizeof(IPv6Bytes);
  nlattr* attributes[IFA_MAX + 1] = {};
  if (nlmsg_parse(header, sizeof(ifaddrmsg), attributes, IFA_MAX, policy) < 0) return NL_SKIP;
  nlattr* local = attributes[IFA_LOCAL] ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
  if (!local) return NL_SKIP;
  FoundAddress entry;
  std::memcpy(entry.local.data(), nla_data(local), entry.local.size());
  if (attributes[IFA_LOCAL] && attributes[IFA_ADDRESS]) {
    IPv6Bytes peer{};
    std::memcpy(peer.data(), nla_data(attributes[IFA_ADDRESS]), peer.size());
    if (peer != entry.local) entry.peer = peer;
  }
  entry.prefixLength = address->ifa_prefixlen;
  entry.scope = address->ifa_scope;
  entry.flags = attributes[IFA_FLAGS] ? nla_get_u32(attributes[IFA_FLAGS]) : address->ifa_flags;
  entry.readAt = std::chrono::steady_clock::now();
  if (attributes[IFA_CACHEINFO]) {
    ifa_cacheinfo lifetimes{};
    std::memcpy(&lifetimes, nla_data(attributes[IFA_CACHEINFO]), sizeof lifetimes);
    if (lifetimes.ifa_prefered != kForever) {
      entry.preferredLifetime = lifetimes.ifa_prefered;
    }
    if (lifetimes.ifa_valid != kForever) entry.validLifetime = lifetimes.ifa_valid;
  }
  if (attributes[IFA_RT_PRIORITY]) entry.metric = nla_get_u32(attributes[IFA_RT_PRIORITY]);
  if (attributes[IFA_PROTO]) entry.protocol = nla_get_u8(attributes[IFA_PROTO]);
  entry.text = ipv6Text(entry.local) + "/" + std::to_string(entry.prefixLength);
  found->second->push_back(std::move(entry));
  return NL_OK;
}

// The link's IPv6 addresses in the kernel's order (newest first within a scope).
std::variant<std::vector<FoundAddress>, platform::NSErrorRef> readAddresses(
    Rtnetlink& netlink, unsigned ifindex, const std::string& ifname) {
  const std::string what = "reading the addresses of " + ifname;
  ifaddrmsg header{};
  header.ifa_family = AF_INET6;
  header.ifa_index = ifindex;
  Message message = newRequest(RTM_GETADDR, NLM_F_DUMP, header);
  if (!message) return hostError(ENOMEM, what);
  std::vector<FoundAddress> addresses;
  std::pair<unsigned, std::vector<FoundAddress>*> arg{ifindex, &addresses};
  if (auto error = netlink.dump(message.get(), onAddressReply, &arg, what)) return error;
  return addresses;
}

platform::NSErrorRef addFoundAddress(Rtnetlink& netlink, unsigned ifindex,
                                     const std::string& ifname, const FoundAddress& original) {
  // Expired while the tunnel ran: the kernel would have removed it by now.
  const auto left = withLifetimesLeft(original, std::chrono::steady_clock::now());
  if (!left) return nullptr;
  const FoundAddress& found = *left;
  const std::string what = "putting address " + found.text + " back on " + ifname;
  ifaddrmsg header{};
  header.ifa_family = AF_INET6;
  header.ifa_prefixlen = static_cast<std::uint8_t>(found.prefixLength);
  header.ifa_scope = found.scope;
  header.ifa_index = ifindex;
  Message message = newRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, header);
  bool built = message && putAddress(message.get(), IFA_LOCAL, found.local) &&
               putAddress(message.get(), IFA_ADDRESS, found.peer.value_or(found.local)) &&
               nla_put_u32(message.get(), IFA_FLAGS, found.flags) == 0;
  if (built && (found.preferredLifetime || found.validLifetime)) {
    ifa_cacheinfo lifetimes{};
    lifetimes.ifa_prefered = found.preferredLifetime.value_or(kForever);
    lifetimes.ifa_valid = found.validLifetime.value_or(kForever);
    built = nla_put(message.get(), IFA_CACHEINFO, sizeof lifetimes, &lifetimes) == 0;
  }
  if (built && found.metric)
    built = nla_put_u32(message.get(), IFA_RT_PRIORITY, *found.metric) == 0;
  if (built && found.protocol) built = nla_put_u8(message.get(), IFA_PROTO, *found.protocol) == 0;
  if (!built) return hostError(ENOMEM, what);
  return netlink.exchange(message.get(), what);
}

bool alreadyThere(const platform::NSErrorRef& error) {
  return error && error->code() == EEXIST;
}

// Applies the plan, noting in `made` each change as it is made. Again: the
// link is not brought up, and a link found down ends it (linkDown).
platform::NSErrorRef apply(Rtnetlink& netlink, const SettingsPlan& plan, unsigned ifindex,
                           const std::string& ifname, InterfaceChanges& made, bool again,
                           bool* linkDown = nullptr) {
  auto read = readLink(netlink, ifindex, ifname);
  if (auto* error = std::get_if<platform::NSErrorRef>(&read)) return *error;
  const LinkState& link = std::get<LinkState>(read);
  if (again && !(link.flags & IFF_UP)) {
    *linkDown = true;
    return nullptr;
  }
  if (plan.mtu) {
    if (auto error = checkMtu(link, *plan.mtu, ifname)) return error;
  }
  // What the kernel drops when the link goes down again, read before
  // anything is added.
  std::vector<FoundAddress> addressesWhileDown;
  if (!(link.flags & IFF_UP)) {
    auto found = readAddresses(netlink, ifindex, ifname);
    if (auto* error = std::get_if<platform::NSErrorRef>(&found)) return *error;
    addressesWhileDown = std::move(std::get<std::vector<FoundAddress>>(found));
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
    made.addressesWhileDown = std::move(addressesWhileDown);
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

bool sameAddress(const AddressStep& a, const AddressStep& b) {
  return a.address == b.address && a.prefixLength == b.prefixLength;
}

bool sameRoute(const RouteStep& a, const RouteStep& b) {
  return a.destination == b.destination && a.prefixLength == b.prefixLength &&
         a.gateway == b.gateway;
}

// Settings applied earlier keep what they found: that is what the interface
// goes back to. Applied again, what is added back was either recorded
// already or there before the settings, so it is not recorded.
void record(InterfaceChanges& changes, InterfaceChanges& made, bool again) {
  if (!changes.originalMtu) changes.originalMtu = made.originalMtu;
  if (made.broughtUp && !changes.broughtUp) {
    changes.broughtUp = true;
    changes.addressesWhileDown = std::move(made.addressesWhileDown);
  }
  if (again) return;
  for (const auto& address : made.addresses) {
    if (std::none_of(changes.addresses.begin(), changes.addresses.end(),
                     [&](const AddressStep& a) { return sameAddress(a, address); })) {
      changes.addresses.push_back(address);
    }
  }
  for (const auto& route : made.routes) {
    if (std::none_of(changes.routes.begin(), changes.routes.end(),
                     [&](const RouteStep& r) { return sameRoute(r, route); })) {
      changes.routes.push_back(route);
    }
  }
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
    if (!settle(setLink(netlink, ifindex, std::nullopt, false, "bringing " + ifname + " down"),
                {})) {
      return first;
    }
    // The kernel added each in front of those of its scope: oldest first
    // puts them back in their order. EEXIST: kept over the down
    // (keep_addr_on_down).
    for (auto found = changes.addressesWhileDown.rbegin();
         found != changes.addressesWhileDown.rend(); ++found) {
      if (!settle(addFoundAddress(netlink, ifindex, ifname, *found), {EEXIST})) return first;
    }
  }
  return first;
}

}  // namespace

std::optional<FoundAddress> withLifetimesLeft(FoundAddress found,
                                              std::chrono::steady_clock::time_point now) {
  using std::chrono::seconds;
  const auto elapsed =
      now > found.readAt ? std::chrono::ceil<seconds>(now - found.readAt).count() : std::int64_t{0};
  const auto less = [elapsed](std::uint32_t lifetime) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(lifetime - elapsed, 0));
  };
  if (found.validLifetime) {
    found.validLifetime = less(*found.validLifetime);
    if (*found.validLifetime == 0) return std::nullopt;
  }
  if (found.preferredLifetime) found.preferredLifetime = less(*found.preferredLifetime);
  // The kernel refuses a preferred lifetime beyond the valid one.
  if (found.validLifetime &&
      (!found.preferredLifetime || *found.preferredLifetime > *found.validLifetime)) {
    found.preferredLifetime = found.validLifetime;
  }
  return found;
}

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
  if (auto error = apply(netlink, plan, ifindex, ifname, made, false)) {
    // Half-applied settings are worse than none: the interface goes back as it was.
    if (auto undoError = undo(netlink, made, ifindex, ifname)) {
      return platform::makeError(
          kHostErrorDomain, error->code(),
          error->localizedDescription() +
              "; undoing the settings made so far failed: " + undoError->localizedDescription());
    }
    return error;
  }
  record(changes, made, false);
  return nullptr;
}

std::variant<AppliedAgain, platform::NSErrorRef> applySettingsAgain(const SettingsPlan& plan,
                                                                    unsigned ifindex,
                                                                    const std::string& ifname,
                                                                    InterfaceChanges& changes) {
  Rtnetlink netlink;
  if (auto error = netlink.connect()) return error;
  InterfaceChanges made;
  bool linkDown = false;
  auto error = apply(netlink, plan, ifindex, ifname, made, true, &linkDown);
  // Kept also after a failure: the exit undoes what was made.
  record(changes, made, true);
  if (error) {
    // Taken down again while this ran (IPv6 refuses routes on a down link):
    // it is applied once it is up.
    auto read = readLink(netlink, ifindex, ifname);
    if (const auto* link = std::get_if<LinkState>(&read); link && !(link->flags & IFF_UP)) {
      return AppliedAgain::LinkDown;
    }
    return error;
  }
  if (linkDown) return AppliedAgain::LinkDown;
  const bool changed = made.originalMtu || !made.addresses.empty() || !made.routes.empty();
  return changed ? AppliedAgain::Applied : AppliedAgain::Unchanged;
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
