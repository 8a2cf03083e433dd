// Storage whose object is made and never destroyed: for process-wide objects
// that a thread left running at exit may still reach.
#pragma once

#include <memory>
#include <utility>

namespace platform {

template <typename T>
union Immortal {
  template <typename... Args>
  explicit Immortal(Args&&... args) {
    std::construct_at(&value, std::forward<Args>(args)...);
  }
  ~Immortal() {}
  T value;
};

}  // namespace platform
