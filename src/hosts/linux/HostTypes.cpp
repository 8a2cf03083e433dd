#include "hosts/linux/HostTypes.h"

#include "platform/SystemError.h"

namespace linuxhost {

platform::NSErrorRef hostError(int error, const std::string& what) {
  return platform::makeError(kHostErrorDomain, error,
                             what + ": " + platform::systemErrorText(error));
}

}  // namespace linuxhost
