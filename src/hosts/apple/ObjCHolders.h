// Owners for Objective-C objects and blocks in C++ code compiled without ARC: one retain or
// copy per holder, released when the holder goes.
#pragma once

#import <Foundation/Foundation.h>

#include <Block.h>

#include <utility>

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
