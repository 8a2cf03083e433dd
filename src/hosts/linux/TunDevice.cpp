#include "hosts/linux/TunDevice.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hosts/linux/Privileges.h"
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

}  // namespace

std::variant<TunDevice, TunOpenError> openTunDevice(const std::string& requestedName) {
  if (requestedName.size() >= IFNAMSIZ) {
    return TunOpenError{EINVAL, "interface name too long: " + requestedName};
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
    return failure(error, "creating TUN interface" +
                              (requestedName.empty() ? std::string() : " " + requestedName));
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
  return device;
}

}  // namespace linuxhost
