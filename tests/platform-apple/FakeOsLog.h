// A recording fake of the unified-logging calls the platform layer makes, and of the Core
// Foundation strings it hands them.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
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
  std::string text;  // the one argument: a C string for "%{public}s", a CFString for "%{public}@"
};

const std::vector<Created>& created();
const std::vector<Written>& written();
os_log_t logFor(std::size_t creation);  // the handle the n-th create returned

}  // namespace fake_os_log

namespace fake_cf {

// Strings made and not yet released.
long liveStrings();
// The next CFStringCreateWithBytes returns NULL, as when memory runs out.
void failNextCreate();

}  // namespace fake_cf
