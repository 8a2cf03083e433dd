// A pseudo-terminal whose master side nobody reads, filled until it takes no
// more: a standard error that a blocking write would wait on for ever.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/UniqueFd.h"

struct UnreadTerminal {
  UnreadTerminal() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
    const char* name = ::ptsname(master.get());
    if (name == nullptr) return;
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return;
    platform::UniqueFd filler(::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!filler) return;
    const std::string block(4096, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    full = errno == EAGAIN;
  }
  platform::UniqueFd master;
  platform::UniqueFd slave;
  bool full = false;
};
