// tunnel-host --background: the program forks before anything else exists;
// the first process waits until the second has the tunnel up, then exits 0
// with its PID on standard output, or with the exit status of a start that
// failed. Scripts go on only once the tunnel carries traffic.
#pragma once

#include <chrono>
#include <variant>

#include "platform/UniqueFd.h"

namespace linuxhost {

// How long the first process waits for the tunnel to come up.
inline constexpr auto kBackgroundStartBound = std::chrono::seconds(30);

// Call before any thread or descriptor of the program exists. In the process
// that serves the tunnel: the descriptor to tell readiness on (tellReady). In
// the first: its exit status, once the other is ready or has ended.
std::variant<platform::UniqueFd, int> startInBackground();

// Tells the waiting process that the tunnel is up; once.
void tellReady(platform::UniqueFd& ready);

}  // namespace linuxhost
