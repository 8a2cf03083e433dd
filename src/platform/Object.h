// Values that cross the host boundary: texts, numbers, byte strings, an opaque
// "other" kind, and the string-keyed dictionary that carries start options.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

using NSString = std::string;
using NSData = std::vector<std::uint8_t>;

// A boxed number that remembers how it was made, so that "exactly a 64-bit
// signed integer" can be decided the way the host's number type decides it.
class NSNumber {
 public:
  enum class Kind { Signed, Unsigned, Floating };

  static NSNumber fromInt64(std::int64_t v) { return NSNumber(Kind::Signed, v, 0, 0.0); }
  static NSNumber fromUInt64(std::uint64_t v) { return NSNumber(Kind::Unsigned, 0, v, 0.0); }
  static NSNumber fromDouble(double v) { return NSNumber(Kind::Floating, 0, 0, v); }

  Kind kind() const { return kind_; }
  // The value as a 64-bit signed integer when it converts without loss.
  std::optional<std::int64_t> exactInt64() const;
  // Best-effort integer view for platform values known to be integers.
  std::int64_t int64Value() const;
  std::string description() const;

  friend bool operator==(const NSNumber& a, const NSNumber& b);

 private:
  NSNumber(Kind k, std::int64_t s, std::uint64_t u, double d) : kind_(k), s_(s), u_(u), d_(d) {}
  Kind kind_;
  std::int64_t s_;
  std::uint64_t u_;
  double d_;
};

// Any other kind of object (a boolean, a null, a list...): only its printed form is kept.
struct NSOpaque {
  std::string description;
  friend bool operator==(const NSOpaque&, const NSOpaque&) = default;
};

using NSObject = std::variant<NSString, NSNumber, NSData, NSOpaque>;

// The printed form the platform gives an object inside a dictionary description.
std::string describe(const NSObject& object);

class NSDictionary {
 public:
  NSDictionary() = default;
  NSDictionary(std::initializer_list<std::pair<const std::string, NSObject>> entries)
      : entries_(entries) {}

  void set(std::string key, NSObject value) {
    entries_.insert_or_assign(std::move(key), std::move(value));
  }
  const NSObject* find(const std::string& key) const;
  std::size_t count() const { return entries_.size(); }
  const std::map<std::string, NSObject>& entries() const { return entries_; }

  // One line, every key with its value: {address = "fd00::2"; mtu = 900;}
  std::string description() const;

 private:
  std::map<std::string, NSObject> entries_;
};

}  // namespace platform
