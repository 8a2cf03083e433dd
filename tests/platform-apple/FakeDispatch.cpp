#include "FakeDispatch.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>

struct dispatch_source_type_s {};
extern "C" const dispatch_source_type_s _dispatch_source_type_read{};

namespace fake_dispatch {
namespace {

struct State {
  std::vector<std::unique_ptr<Source>> owned;
  std::vector<Source*> sources;
  std::vector<std::pair<intptr_t, uintptr_t>> requests;
  std::map<intptr_t, std::unique_ptr<dispatch_queue_s>> queues;
  std::deque<std::function<void()>> work;
};

State& state() {
  static State instance;
  return instance;
}

}  // namespace

void finalizeIfDone(Source& source) {
  const bool cancelPending = source.cancels > 0 && source.resumes > 0 && source.cancelHandler &&
                             source.cancelHandlerRuns == 0;
  if (source.releases > 0 && !cancelPending && !source.finalized) {
    source.finalized = true;
    if (source.finalizer) source.finalizer(source.context);
  }
}

const std::vector<Source*>& sources() {
  return state().sources;
}
const std::vector<std::pair<intptr_t, uintptr_t>>& globalQueueRequests() {
  return state().requests;
}
dispatch_queue_t globalQueueFor(intptr_t identifier) {
  auto& slot = state().queues[identifier];
  if (!slot) slot = std::make_unique<dispatch_queue_s>();
  return slot.get();
}
void reset() {
  state().sources.clear();
  state().requests.clear();
  state().work.clear();
}

void fireEvent(Source& source) {
  if (source.resumes > 0 && source.cancels == 0 && source.eventHandler) {
    source.eventHandler(source.context);
  }
}

int runQueued() {
  int ran = 0;
  while (!state().work.empty()) {
    auto next = std::move(state().work.front());
    state().work.pop_front();
    next();
    ++ran;
  }
  return ran;
}

}  // namespace fake_dispatch

using fake_dispatch::Source;
using fake_dispatch::finalizeIfDone;

extern "C" {

dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
  fake_dispatch::state().requests.emplace_back(identifier, flags);
  return fake_dispatch::globalQueueFor(identifier);
}

void dispatch_async_f(dispatch_queue_t, void* context, dispatch_function_t work) {
  fake_dispatch::state().work.emplace_back([=] { work(context); });
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue) {
  auto source = std::make_unique<Source>();
  source->type = type;
  source->handle = handle;
  source->mask = mask;
  source->queue = queue;
  Source* raw = source.get();
  fake_dispatch::state().owned.push_back(std::move(source));
  fake_dispatch::state().sources.push_back(raw);
  return raw;
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  static_cast<Source*>(source)->eventHandler = handler;
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  static_cast<Source*>(source)->cancelHandler = handler;
}

void dispatch_source_cancel(dispatch_source_t object) {
  auto* source = static_cast<Source*>(object);
  if (source->cancels++ > 0 || !source->cancelHandler) return;
  if (source->resumes > 0) {
    fake_dispatch::state().work.emplace_back([source] {
      ++source->cancelHandlerRuns;
      source->cancelHandler(source->context);
      finalizeIfDone(*source);
    });
  }
}

intptr_t dispatch_source_testcancel(dispatch_source_t source) {
  return static_cast<Source*>(source)->cancels > 0;
}

void dispatch_set_context(dispatch_object_t object, void* context) {
  static_cast<Source*>(object)->context = context;
}

void dispatch_set_finalizer_f(dispatch_object_t object, dispatch_function_t finalizer) {
  static_cast<Source*>(object)->finalizer = finalizer;
}

void dispatch_resume(dispatch_object_t object) {
  auto* source = static_cast<Source*>(object);
  // A source cancelled while inactive runs its cancel handler once activated.
  if (source->resumes++ == 0 && source->cancels > 0 && source->cancelHandler) {
    --source->cancels;
    dispatch_source_cancel(source);
  }
}

void dispatch_release(dispatch_object_t object) {
  auto* source = static_cast<Source*>(object);
  ++source->releases;
  finalizeIfDone(*source);
}
}
