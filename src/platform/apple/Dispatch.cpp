// Dispatch on the platform's own libdispatch: global queues by quality of
// service and read sources, through the function-pointer calls so that no
// blocks are needed.
#include <dispatch/dispatch.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/Dispatch.h"
#include "platform/Immortal.h"

namespace platform::dispatch {

namespace {

class NativeQueue final : public Queue {
 public:
  explicit NativeQueue(dispatch_queue_t queue) : queue_(queue) {}
  dispatch_queue_t native() const { return queue_; }

  void async(std::function<void()> work) override {
    // The queue owns the task until it has run.
    auto task = std::make_unique<std::function<void()>>(std::move(work));
    dispatch_async_f(queue_, task.release(), [](void* context) {
      std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
      (*owned)();
    });
  }

 private:
  dispatch_queue_t queue_;  // global queues are never released
};

// What the source's handlers call; the source owns it (its context) and frees
// it in its finalizer, after the last handler has run.
struct Handlers {
  std::function<void()> event;
  std::function<void()> cancel;
};

void runEvent(void* context) {
  auto* handlers = static_cast<Handlers*>(context);
  if (handlers->event) handlers->event();
}

void runCancel(void* context) {
  auto* handlers = static_cast<Handlers*>(context);
  if (handlers->cancel) handlers->cancel();
}

void finalize(void* context) {
  std::unique_ptr<Handlers> owned(static_cast<Handlers*>(context));
}

intptr_t qosClass(QoS qos) {
  switch (qos) {
    case QoS::UserInteractive:
      return QOS_CLASS_USER_INTERACTIVE;
    case QoS::UserInitiated:
      return QOS_CLASS_USER_INITIATED;
    case QoS::Default:
      return QOS_CLASS_DEFAULT;
    case QoS::Utility:
      return QOS_CLASS_UTILITY;
    case QoS::Background:
      return QOS_CLASS_BACKGROUND;
  }
  return QOS_CLASS_DEFAULT;
}

}  // namespace

class ReadSourceCore {
 public:
  ReadSourceCore(int descriptor, dispatch_source_t nativeSource, Handlers* sourceHandlers)
      : fd(descriptor), source(nativeSource), handlers(sourceHandlers) {}

  const int fd;
  const dispatch_source_t source;  // null when the platform refused to make one
  Handlers* const handlers;        // owned by `source`

  std::mutex mutex;
  bool resumed = false;
  bool cancelled = false;
};

// libdispatch starts its own pool on demand and has nothing to report.
int start() {
  return 0;
}

Queue& globalQueue(QoS qos) {
  // Never destroyed: libdispatch's workers go on during exit and may still
  // submit to them.
  static Immortal<NativeQueue> queues[] = {
      Immortal<NativeQueue>(dispatch_get_global_queue(qosClass(QoS::UserInteractive), 0)),
      Immortal<NativeQueue>(dispatch_get_global_queue(qosClass(QoS::UserInitiated), 0)),
      Immortal<NativeQueue>(dispatch_get_global_queue(qosClass(QoS::Default), 0)),
      Immortal<NativeQueue>(dispatch_get_global_queue(qosClass(QoS::Utility), 0)),
      Immortal<NativeQueue>(dispatch_get_global_queue(qosClass(QoS::Background), 0)),
  };
  return queues[static_cast<int>(qos)].value;
}

std::shared_ptr<ReadSource> ReadSource::create(int fd, Queue& target) {
  // Every queue handed out here is a NativeQueue.
  dispatch_source_t source =
      dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(fd), 0,
                             static_cast<NativeQueue&>(target).native());
  Handlers* handlers = nullptr;
  if (source) {
    auto owned = std::make_unique<Handlers>();
    handlers = owned.get();
    dispatch_set_context(source, owned.release());
    dispatch_set_finalizer_f(source, finalize);
  }
  return std::make_shared<ReadSource>(std::make_shared<ReadSourceCore>(fd, source, handlers));
}

ReadSource::ReadSource(std::shared_ptr<ReadSourceCore> core) : core_(std::move(core)) {}

ReadSource::~ReadSource() {
  if (!core_->source) return;
  bool resumed = false;
  bool cancelled = false;
  {
    std::lock_guard lock(core_->mutex);
    resumed = core_->resumed;
    cancelled = core_->cancelled;
  }
  if (resumed) {
    // Nothing keeps running that nobody can stop.
    cancel();
  } else {
    // An inactive source must be activated before its last release. One that
    // was never cancelled loses its handlers first, so it does nothing on the
    // way out; a cancelled one runs its cancel handler, as it would have.
    if (!cancelled) {
      dispatch_source_set_event_handler_f(core_->source, nullptr);
      dispatch_source_set_cancel_handler_f(core_->source, nullptr);
      dispatch_source_cancel(core_->source);
    }
    dispatch_resume(core_->source);
  }
  dispatch_release(core_->source);
}

void ReadSource::setEventHandler(std::function<void()> handler) {
  if (!core_->source) return;
  std::lock_guard lock(core_->mutex);
  if (core_->resumed) return;
  core_->handlers->event = std::move(handler);
  dispatch_source_set_event_handler_f(core_->source, runEvent);
}

void ReadSource::setCancelHandler(std::function<void()> handler) {
  if (!core_->source) return;
  std::lock_guard lock(core_->mutex);
  if (core_->resumed) return;
  core_->handlers->cancel = std::move(handler);
  dispatch_source_set_cancel_handler_f(core_->source, runCancel);
}

void ReadSource::resume() {
  if (!core_->source) return;
  std::lock_guard lock(core_->mutex);
  if (core_->resumed || core_->cancelled) return;
  core_->resumed = true;
  dispatch_resume(core_->source);
}

void ReadSource::cancel() {
  if (!core_->source) return;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->cancelled) return;
    core_->cancelled = true;
  }
  dispatch_source_cancel(core_->source);
}

bool ReadSource::isCancelled() const {
  std::lock_guard lock(core_->mutex);
  return core_->cancelled;
}

int ReadSource::descriptor() const {
  return core_->fd;
}

}  // namespace platform::dispatch
