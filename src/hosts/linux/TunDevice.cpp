#include "hosts/linux/TunDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hosts/linux/Privileges.h"
#include "hosts/linux/Rtnetlink.h"
#include "platform/SystemError.h"

namespace linuxhost {

namespace {

constexpr const char* kTunPath = "/dev/net/tun";

// Opening the device is refused by its file mode or a device policy (a
// service without DeviceAllow); creating or attaching the interface, for want
// of CAP_NET_ADMIN. Only opening can fail for want of the module.
TunOpenError failure(int error, const std::string& what, bool openingDevice = false) {
  std::string message = what + ": " + platform::systemErrorText(error);
  if (openingDevice && (error == EPERM || error == EACCES)) {
    message += std::string(" (needs read and write access to ") + kTunPath + ")";
  } else if (error == EPERM || error == EACCES) {
    message += std::string(" (") + kNeedsNetAdmin + ")";
  } else if (openingDevice && (error == ENOENT || error == ENODEV || error == ENXIO)) {
    message += " (is the tun module loaded?)";
  }
  return TunOpenError{error, std::move(message)};
}

// What our attaching will change of an interface that is already there;
// nullopt when there is none by that name (or it is no TUN device, which
// attaching refuses anyway).
std::variant<std::optional<FoundTunDevice>, TunOpenError> findTunDevice(const std::string& name) {
  const std::string what = "reading the state of " + name;
  Rtnetlink netlink;
  if (auto error = netlink.connect())
    return TunOpenError{static_cast<int>(error->code()),
                        what + ": " + error->localizedDescription()};
  auto read = readLink(netlink, 0, name);
  if (const auto* error = std::get_if<platform::NSErrorRef>(&read)) {
    if ((*error)->code() == ENODEV) return std::nullopt;
    return TunOpenError{static_cast<int>((*error)->code()), (*error)->localizedDescription()};
  }
  const LinkState& link = std::get<LinkState>(read);
  if (!link.tun) return std::nullopt;
  FoundTunDevice found;
  found.flags = link.tun->type | (link.tun->packetInformation ? 0 : IFF_NO_PI) |
                (link.tun->vnetHeader ? IFF_VNET_HDR : 0) |
                (link.tun->multiQueue ? IFF_MULTI_QUEUE : 0);
  found.addrGenMode = link.addrGenMode;
  return found;
}

}  // namespace

std::variant<TunDevice, TunOpenError> openTunDevice(const std::string& requestedName) {
  if (requestedName.size() >= IFNAMSIZ) {
    return TunOpenError{EINVAL, "interface name too long: " + requestedName};
  }
  std::optional<FoundTunDevice> found;
  if (!requestedName.empty()) {
    auto lookedUp = findTunDevice(requestedName);
    if (auto* failure = std::get_if<TunOpenError>(&lookedUp)) return std::move(*failure);
    found = std::get<std::optional<FoundTunDevice>>(lookedUp);
  }
  platform::UniqueFd fd(::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failure(errno, std::string("opening ") + kTunPath, true);

  ifreq request{};
  // With the packet-information header each packet carries its family both
  // ways, so the host writes what the provider labels, not what the bytes suggest.
  request.ifr_flags = IFF_TUN;
  std::memcpy(request.ifr_name, requestedName.data(), requestedName.size());
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    const int error = errno;
    TunOpenError refused =
        failure(error, "creating TUN interface" +
                           (requestedName.empty() ? std::string() : " " + requestedName));
    // A name already taken: by a TUN interface another program holds open, or by another kind.
    if (!requestedName.empty() && error == EBUSY) {
      refused.message += " (another program, another tunnel-host perhaps, has " + requestedName +
                         " open: stop it, or choose another --ifname)";
    } else if (!requestedName.empty() && error == EINVAL) {
      refused.message += " (" + requestedName +
                         " is an interface of another kind, not a TUN interface: choose a name no "
                         "other interface has, with --ifname)";
    }
    return refused;
  }

  TunDevice device;
  device.name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  // Our own socket rather than if_nametoindex(), which hides why it could not make one.
  platform::UniqueFd query(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!query) return failure(errno, "looking up interface " + device.name);
  if (::ioctl(query.get(), SIOCGIFINDEX, &request) != 0) {
    return failure(errno, "looking up interface " + device.name);
  }
  device.ifindex = static_cast<unsigned>(request.ifr_ifindex);
  device.fd = std::move(fd);
  device.found = found;
  return device;
}

int reattachTunDevice(unsigned ifindex, int flags) {
  platform::UniqueFd query(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!query) return errno;
  ifreq byIndex{};
  byIndex.ifr_ifindex = static_cast<int>(ifindex);
  if (::ioctl(query.get(), SIOCGIFNAME, &byIndex) != 0) return errno == ENXIO ? ENODEV : errno;
  platform::UniqueFd fd(::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return errno;
  ifreq request{};
  request.ifr_flags = static_cast<short>(flags);
  std::memcpy(request.ifr_name, byIndex.ifr_name, sizeof request.ifr_name);
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return errno;
  // Renamed or gone between the look-up and the attach: what was attached is
  // not ours. One made just now is not persistent and goes with `fd`.
  ifreq attached{};
  std::memcpy(attached.ifr_name, request.ifr_name, sizeof attached.ifr_name);
  if (::ioctl(query.get(), SIOCGIFINDEX, &attached) != 0 ||
      static_cast<unsigned>(attached.ifr_ifindex) != ifindex) {
    return ENODEV;
  }
  return 0;
}

}  // namespace linuxhost
