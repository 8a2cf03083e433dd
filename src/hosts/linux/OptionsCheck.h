// What tunnel-host makes of the start options before it creates anything: the
// provider's own reading of them, the settings it would ask for, and the port.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Object.h"

namespace linuxhost {

struct OptionsCheck {
  std::string error;                  // empty: the options may be handed over
  std::vector<std::string> warnings;  // keys the provider does not read
};

// Accepts exactly the options that the provider reads and whose settings this
// host can apply, with a port from 1 to 65535. The error names the key and
// says what it needs.
OptionsCheck checkStartOptions(const std::optional<platform::NSDictionary>& options);

// The known key nearest to `key` (case, '-' and '_' aside).
std::string nearestOptionKey(const std::string& key);

}  // namespace linuxhost
