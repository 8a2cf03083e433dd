// Owners for Objective-C objects and blocks in C++ code compiled without ARC: one retain or
// copy per holder, released when the holder goes.
#pragma once

#import <Foundation/Foundation.h>

#include <Block.h>

#include <mutex>
#include <utility>

#if defined(__APPLE__)
// The runtime's weak-reference functions, as clang's documentation of automatic reference
// counting gives them: the calls the compiler makes for a __weak variable, usable by hand in
// code without ARC.
extern "C" {
id objc_initWeak(id* location, id value);
id objc_loadWeakRetained(id* location);
void objc_destroyWeak(id* location);
}
#endif

namespace hosts::apple {

// Holds one reference to an object; T is an object pointer type such as NSError*.
template <typename T>
class Retained {
 public:
  Retained() = default;
  // Takes over a reference the caller owns (from alloc/init, copy, new).
  static Retained adopt(T object) { return Retained(object); }
  // Adds a reference of its own.
  static Retained retain(T object) { return Retained([object retain]); }

  ~Retained() { [object_ release]; }
  Retained(const Retained& other) : object_([other.object_ retain]) {}
  Retained(Retained&& other) noexcept : object_(std::exchange(other.object_, nil)) {}
  Retained& operator=(Retained other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  T get() const { return object_; }
  explicit operator bool() const { return object_ != nil; }

 private:
  explicit Retained(T object) : object_(object) {}
  T object_ = nil;
};

// Refers to an object without keeping it alive. On Apple's runtime this is the runtime's zeroing
// weak reference: from the moment the last release begins, load() gives nothing, so no thread
// can retain an object that is already on its way to dealloc. Debian's GNU runtime, on which the
// class is checked, has no weak references: there the reference is a plain pointer that the
// object clears from its dealloc, and a load racing the last release can still retain a dying
// object. That build only ever runs in tests.
template <typename T>
class WeakReference {
 public:
  explicit WeakReference(T object) {
#if defined(__APPLE__)
    objc_initWeak(&object_, object);
#else
    object_ = object;
#endif
  }
#if defined(__APPLE__)
  ~WeakReference() {
    objc_destroyWeak(&object_);
  }
#else
  ~WeakReference() = default;
#endif
  WeakReference(const WeakReference&) = delete;
  WeakReference& operator=(const WeakReference&) = delete;

  // A reference of the caller's own for as long as the result lives; empty once the object is
  // going or gone.
  Retained<T> load() {
#if defined(__APPLE__)
    return Retained<T>::adopt(static_cast<T>(objc_loadWeakRetained(&object_)));
#else
    std::lock_guard lock(mutex_);
    return object_ == nil ? Retained<T>() : Retained<T>::retain(object_);
#endif
  }

  // From the object's dealloc. Apple's runtime has already emptied the reference by then.
  void clear() {
#if !defined(__APPLE__)
    std::lock_guard lock(mutex_);
    object_ = nil;
#endif
  }

 private:
#if defined(__APPLE__)
  id object_ = nil;
#else
  std::mutex mutex_;
  T object_ = nil;
#endif
};

// Holds a heap copy of a block, so a completion handed in by the system outlives the call that
// brought it. B is a block pointer type such as void (^)(NSError*).
template <typename B>
class CopiedBlock {
 public:
  CopiedBlock() = default;
  explicit CopiedBlock(B block) : block_(block ? Block_copy(block) : B{}) {}
  ~CopiedBlock() {
    if (block_) Block_release(block_);
  }
  CopiedBlock(const CopiedBlock& other) : block_(other.block_ ? Block_copy(other.block_) : B{}) {}
  CopiedBlock(CopiedBlock&& other) noexcept : block_(std::exchange(other.block_, B{})) {}
  CopiedBlock& operator=(CopiedBlock other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }

  B get() const { return block_; }
  explicit operator bool() const { return static_cast<bool>(block_); }

 private:
  B block_{};
};

}  // namespace hosts::apple
