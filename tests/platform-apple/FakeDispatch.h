// A recording fake of the libdispatch calls the platform layer makes. Events
// and queued work run only when the test says so, on the test's thread.
#pragma once

#include <dispatch/dispatch.h>

#include <cstdint>
#include <vector>

namespace fake_dispatch {

struct Source : dispatch_source_s {
  dispatch_source_type_t type = nullptr;
  uintptr_t handle = 0;
  uintptr_t mask = 0;
  dispatch_queue_t queue = nullptr;
  void* context = nullptr;
  dispatch_function_t finalizer = nullptr;
  dispatch_function_t eventHandler = nullptr;
  dispatch_function_t cancelHandler = nullptr;
  int resumes = 0;
  int cancels = 0;
  int releases = 0;
  int cancelHandlerRuns = 0;
  bool finalized = false;
};

// Every source created since reset(), in order; they stay for inspection.
const std::vector<Source*>& sources();
// Global-queue requests since reset(): {identifier, flags}.
const std::vector<std::pair<intptr_t, uintptr_t>>& globalQueueRequests();
dispatch_queue_t globalQueueFor(intptr_t identifier);
void reset();

// Delivers one readable event, as the platform would on the source's queue.
void fireEvent(Source& source);
// Runs every piece of work submitted so far (async work, cancel handlers).
int runQueued();
// Runs the finalizer once the source is released and has no cancel handler pending.
void finalizeIfDone(Source& source);

}  // namespace fake_dispatch
