// What tunnel-host says when the system refuses it for want of a privilege.
#pragma once

namespace linuxhost {

inline constexpr const char* kNeedsNetAdmin =
    "needs CAP_NET_ADMIN: run as root, or setcap cap_net_admin+ep on the binary";

}  // namespace linuxhost
