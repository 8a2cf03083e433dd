#include "platform/Object.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform {

std::optional<std::int64_t> NSNumber::exactInt64() const {
  switch (kind_) {
    case Kind::Signed:
      return s_;
    case Kind::Unsigned:
      if (u_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u_);
    case Kind::Floating:
      // 2^63 itself is representable as a double but not as an int64.
      if (!std::isfinite(d_) || d_ != std::trunc(d_) || d_ < -9223372036854775808.0 ||
          d_ >= 9223372036854775808.0) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(d_);
  }
  return std::nullopt;
}

std::int64_t NSNumber::int64Value() const {
  if (auto exact = exactInt64()) return *exact;
  if (kind_ == Kind::Unsigned) return INT64_MAX;
  if (std::isnan(d_)) return 0;
  return d_ < 0 ? INT64_MIN : INT64_MAX;
}

std::string NSNumber::description() const {
  switch (kind_) {
    case Kind::Signed:
      return std::to_string(s_);
    case Kind::Unsigned:
      return std::to_string(u_);
    case Kind::Floating: {
      if (std::isnan(d_)) return "nan";
      if (std::isinf(d_)) return d_ < 0 ? "-inf" : "inf";
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d_);
      if (ec != std::errc{}) return "?";
      return std::string(buf, end);
    }
  }
  return {};
}

bool operator==(const NSNumber& a, const NSNumber& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NSNumber::Kind::Signed:
      return a.s_ == b.s_;
    case NSNumber::Kind::Unsigned:
      return a.u_ == b.u_;
    case NSNumber::Kind::Floating:
      return a.d_ == b.d_;
  }
  return false;
}

namespace {

bool isBareWord(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_' || c == '.')) return false;
  }
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\U%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string textForm(const std::string& text) {
  return isBareWord(text) ? text : quoted(text);
}

}  // namespace

std::string describe(const NSObject& object) {
  struct Visitor {
    std::string operator()(const NSString& s) const { return textForm(s); }
    std::string operator()(const NSNumber& n) const { return n.description(); }
    std::string operator()(const NSData& d) const {
      std::string out = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
      static constexpr char kHex[] = "0123456789abcdef";
      for (std::uint8_t b : d) {
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      return out + "}";
    }
    std::string operator()(const NSOpaque& o) const { return o.description; }
  };
  return std::visit(Visitor{}, object);
}

const NSObject* NSDictionary::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string NSDictionary::description() const {
  std::string out = "{";
  for (const auto& [key, value] : entries_) {
    out += textForm(key);
    out += " = ";
    out += describe(value);
    out += "; ";
  }
  if (!entries_.empty()) out.pop_back();
  return out + "}";
}

}  // namespace platform
