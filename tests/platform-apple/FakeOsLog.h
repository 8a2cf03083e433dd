// A recording fake of the unified-logging calls the platform layer makes.
#pragma once

#include <os/log.h>

#include <string>
#include <vector>

namespace fake_os_log {

struct Created {
  std::string subsystem;
  std::string category;
};

struct Written {
  os_log_t log;
  os_log_type_t type;
  std::string format;
  std::string text;  // the one argument, for a "%{public}s" format
};

const std::vector<Created>& created();
const std::vector<Written>& written();
os_log_t logFor(std::size_t creation);  // the handle the n-th create returned

}  // namespace fake_os_log
