#include "SocketHook.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>

namespace socket_hook {
namespace {

std::atomic<int> bufferBytes{0};

}  // namespace

void smallBuffers(int bytes) {
  bufferBytes = bytes;
}

}  // namespace socket_hook

// The next definition is the C library's, or a sanitizer's interceptor in front of it.
extern "C" int socket(int domain, int type, int protocol) {
  using Socket = int (*)(int, int, int);
  static const Socket next = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
  const int fd = next(domain, type, protocol);
  const int bytes = socket_hook::bufferBytes.load();
  // The low bits are the type; SOCK_NONBLOCK and SOCK_CLOEXEC may be added to them.
  if (fd >= 0 && bytes > 0 && (type & 0xf) == SOCK_DGRAM) {
    for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
      ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    }
  }
  return fd;
}
