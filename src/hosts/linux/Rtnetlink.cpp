#include "hosts/linux/Rtnetlink.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hosts/linux/Privileges.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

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

struct LinkReply {
  bool answered = false;
  LinkState state;
};

void parseTunInfo(nlattr* linkInfo, LinkState& state) {
  nlattr* info[IFLA_INFO_MAX + 1] = {};
  if (nla_parse_nested(info, IFLA_INFO_MAX, linkInfo, nullptr) < 0 || !info[IFLA_INFO_KIND] ||
      nla_strcmp(info[IFLA_INFO_KIND], "tun") != 0 || !info[IFLA_INFO_DATA]) {
    return;
  }
  nla_policy policy[IFLA_TUN_MAX + 1] = {};
  for (const int type :
       {IFLA_TUN_TYPE, IFLA_TUN_PI, IFLA_TUN_VNET_HDR, IFLA_TUN_MULTI_QUEUE, IFLA_TUN_PERSIST}) {
    policy[type].type = NLA_U8;
  }
  nlattr* data[IFLA_TUN_MAX + 1] = {};
  if (nla_parse_nested(data, IFLA_TUN_MAX, info[IFLA_INFO_DATA], policy) < 0 ||
      !data[IFLA_TUN_TYPE]) {
    return;
  }
  auto flag = [&data](int type) { return data[type] && nla_get_u8(data[type]) != 0; };
  state.tun =
      TunLinkInfo{nla_get_u8(data[IFLA_TUN_TYPE]), flag(IFLA_TUN_PI), flag(IFLA_TUN_VNET_HDR),
                  flag(IFLA_TUN_MULTI_QUEUE), flag(IFLA_TUN_PERSIST)};
}

void parseAddrGenMode(nlattr* afSpec, LinkState& state) {
  nlattr* families[AF_MAX + 1] = {};
  if (nla_parse_nested(families, AF_MAX, afSpec, nullptr) < 0 || !families[AF_INET6]) return;
  nla_policy policy[IFLA_INET6_MAX + 1] = {};
  policy[IFLA_INET6_ADDR_GEN_MODE].type = NLA_U8;
  nlattr* ipv6[IFLA_INET6_MAX + 1] = {};
  if (nla_parse_nested(ipv6, IFLA_INET6_MAX, families[AF_INET6], policy) < 0 ||
      !ipv6[IFLA_INET6_ADDR_GEN_MODE]) {
    return;
  }
  state.addrGenMode = nla_get_u8(ipv6[IFLA_INET6_ADDR_GEN_MODE]);
}

int onLinkReply(nl_msg* message, void* arg) {
  auto* reply = static_cast<LinkReply*>(arg);
  nlmsghdr* header = nlmsg_hdr(message);
  if (header->nlmsg_type != RTM_NEWLINK || !nlmsg_valid_hdr(header, sizeof(ifinfomsg))) {
    return NL_SKIP;
  }
  nla_policy policy[IFLA_MAX + 1] = {};
  for (const int type : {IFLA_MTU, IFLA_MIN_MTU, IFLA_MAX_MTU}) policy[type].type = NLA_U32;
  policy[IFLA_LINKINFO].type = NLA_NESTED;
  policy[IFLA_AF_SPEC].type = NLA_NESTED;
  policy[IFLA_IFNAME].type = NLA_STRING;
  policy[IFLA_IFNAME].maxlen = IFNAMSIZ;
  nlattr* attributes[IFLA_MAX + 1] = {};
  if (nlmsg_parse(header, sizeof(ifinfomsg), attributes, IFLA_MAX, policy) < 0 ||
      !attributes[IFLA_MTU]) {
    return NL_SKIP;
  }
  const auto* link = static_cast<const ifinfomsg*>(nlmsg_data(header));
  LinkState& state = reply->state;
  reply->answered = true;
  state.ifindex = static_cast<unsigned>(link->ifi_index);
  state.flags = link->ifi_flags;
  state.mtu = nla_get_u32(attributes[IFLA_MTU]);
  if (attributes[IFLA_IFNAME]) state.name = nla_get_string(attributes[IFLA_IFNAME]);
  if (attributes[IFLA_MIN_MTU]) state.minMtu = nla_get_u32(attributes[IFLA_MIN_MTU]);
  if (attributes[IFLA_MAX_MTU]) state.maxMtu = nla_get_u32(attributes[IFLA_MAX_MTU]);
  if (attributes[IFLA_LINKINFO]) parseTunInfo(attributes[IFLA_LINKINFO], state);
  if (attributes[IFLA_AF_SPEC]) parseAddrGenMode(attributes[IFLA_AF_SPEC], state);
  return NL_OK;
}

}  // namespace

platform::NSErrorRef Rtnetlink::connect() {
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

platform::NSErrorRef Rtnetlink::exchange(nl_msg* message, const std::string& what) {
  clearAnswer();
  if (const int rc = nl_send_auto(socket_.get(), message); rc < 0) return failure(rc, what);
  if (const int rc = nl_wait_for_ack(socket_.get()); rc < 0) return failure(rc, what);
  return nullptr;
}

platform::NSErrorRef Rtnetlink::query(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                                      const std::string& what) {
  return receive(message, onReply, arg, what, true);
}

platform::NSErrorRef Rtnetlink::dump(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                                     const std::string& what) {
  return receive(message, onReply, arg, what, false);
}

platform::NSErrorRef Rtnetlink::receive(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                                        const std::string& what, bool acknowledged) {
  Callbacks socketCallbacks(nl_socket_get_cb(socket_.get()));
  Callbacks callbacks(socketCallbacks ? nl_cb_clone(socketCallbacks.get()) : nullptr);
  if (!callbacks) return hostError(ENOMEM, what);
  nl_cb_set(callbacks.get(), NL_CB_VALID, NL_CB_CUSTOM, onReply, arg);
  clearAnswer();
  if (const int rc = nl_send_auto(socket_.get(), message); rc < 0) return failure(rc, what);
  if (const int rc = nl_recvmsgs(socket_.get(), callbacks.get()); rc < 0) {
    return failure(rc, what);
  }
  if (acknowledged) {
    if (const int rc = nl_wait_for_ack(socket_.get()); rc < 0) return failure(rc, what);
  }
  return nullptr;
}

platform::NSErrorRef Rtnetlink::failure(int rc, const std::string& what) const {
  if (answer_.error > 0) {
    std::string text = what + ": " + platform::systemErrorText(answer_.error);
    if (!answer_.message.empty()) text += " (" + answer_.message + ")";
    if (answer_.error == EPERM) text += std::string(" (") + kNeedsNetAdmin + ")";
    return platform::makeError(kHostErrorDomain, answer_.error, std::move(text));
  }
  // No kernel answer: libnl itself failed; it keeps no errno, so EIO stands for it.
  return platform::makeError(kHostErrorDomain, EIO, what + ": " + nl_geterror(rc));
}

bool putAddress(nl_msg* message, int type, const IPv6Bytes& bytes) {
  return nla_put(message, type, static_cast<int>(bytes.size()), bytes.data()) == 0;
}

std::variant<LinkState, platform::NSErrorRef> readLink(Rtnetlink& netlink, unsigned ifindex,
                                                       const std::string& ifname) {
  const std::string what = "reading the state of " + ifname;
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = static_cast<int>(ifindex);
  Message message = newRequest(RTM_GETLINK, 0, header);
  if (!message ||
      (ifindex == 0 && nla_put_string(message.get(), IFLA_IFNAME, ifname.c_str()) < 0)) {
    return hostError(ENOMEM, what);
  }
  LinkReply reply;
  if (auto error = netlink.query(message.get(), onLinkReply, &reply, what)) return error;
  if (!reply.answered) return hostError(EIO, what + ": no answer");
  return reply.state;
}

platform::NSErrorRef setAddrGenMode(Rtnetlink& netlink, unsigned ifindex, std::uint8_t mode,
                                    const std::string& what) {
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = static_cast<int>(ifindex);
  Message message = newRequest(RTM_SETLINK, 0, header);
  if (!message) return hostError(ENOMEM, what);
  nlattr* afSpec = nla_nest_start(message.get(), IFLA_AF_SPEC);
  nlattr* ipv6 = afSpec ? nla_nest_start(message.get(), AF_INET6) : nullptr;
  if (!ipv6 || nla_put_u8(message.get(), IFLA_INET6_ADDR_GEN_MODE, mode) < 0 ||
      nla_nest_end(message.get(), ipv6) < 0 || nla_nest_end(message.get(), afSpec) < 0) {
    return hostError(ENOMEM, what);
  }
  return netlink.exchange(message.get(), what);
}

}  // namespace linuxhost
