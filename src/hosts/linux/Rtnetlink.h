// Requests to rtnetlink through libnl, each waiting for the kernel's answer,
// and what the host reads back of a link.
#pragma once

#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "hosts/linux/HostTypes.h"

namespace linuxhost {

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

class Rtnetlink {
 public:
  // Null error: connected.
  platform::NSErrorRef connect();

  // Sends a request built with the message API and waits for its acknowledgement.
  platform::NSErrorRef exchange(nl_msg* message, const std::string& what);

  // Sends a request that has one answer, hands that to `onReply`, then waits
  // for the acknowledgement.
  platform::NSErrorRef query(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                             const std::string& what);

  // Sends a dump request and hands each answer to `onReply` until the dump's
  // end (a dump is not acknowledged).
  platform::NSErrorRef dump(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                            const std::string& what);

 private:
  void clearAnswer() { answer_ = KernelAnswer{}; }
  platform::NSErrorRef receive(nl_msg* message, nl_recvmsg_msg_cb_t onReply, void* arg,
                               const std::string& what, bool acknowledged);
  // The error for a libnl call that returned rc < 0.
  platform::NSErrorRef failure(int rc, const std::string& what) const;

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

bool putAddress(nl_msg* message, int type, const IPv6Bytes& bytes);

// The TUN driver's own view of the device, as `ip -d link` shows it.
struct TunLinkInfo {
  std::uint8_t type = 0;  // IFF_TUN or IFF_TAP
  bool packetInformation = false;
  bool vnetHeader = false;
  bool multiQueue = false;
  bool persistent = false;
};

// What a link is now, as far as the host is concerned.
struct LinkState {
  unsigned ifindex = 0;
  std::string name;
  unsigned flags = 0;
  std::uint32_t mtu = 0;
  std::optional<std::uint32_t> minMtu;
  std::optional<std::uint32_t> maxMtu;
  std::optional<std::uint8_t> addrGenMode;  // absent when IPv6 is off on the link
  std::optional<TunLinkInfo> tun;           // absent for other kinds of link
};

// By index, or by name when `ifindex` is 0. A link that does not exist is
// the error ENODEV.
std::variant<LinkState, platform::NSErrorRef> readLink(Rtnetlink& netlink, unsigned ifindex,
                                                       const std::string& ifname);

// Sets how the kernel makes the link's own IPv6 addresses (IN6_ADDR_GEN_MODE_*).
platform::NSErrorRef setAddrGenMode(Rtnetlink& netlink, unsigned ifindex, std::uint8_t mode,
                                    const std::string& what);

}  // namespace linuxhost
