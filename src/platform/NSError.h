// The host's error object: a domain, an integer code and user information.
// Handed around by shared reference so "the very same object" is observable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Object.h"

namespace platform {

inline const std::string NSLocalizedDescriptionKey = "NSLocalizedDescription";

class NSError {
 public:
  NSError(std::string domain, std::int64_t code, NSDictionary userInfo)
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}
  // For a host whose platform has error objects of its own: `native` keeps the
  // very object this value stands for, so the host can hand that one back, and
  // `nativeDescription` is that object's own textual description, which
  // description() gives rather than a text rebuilt from the fields here.
  NSError(std::string domain, std::int64_t code, NSDictionary userInfo,
          std::shared_ptr<const void> native,
          std::optional<std::string> nativeDescription = std::nullopt)
      : domain_(std::move(domain)),
        code_(code),
        userInfo_(std::move(userInfo)),
        native_(std::move(native)),
        nativeDescription_(std::move(nativeDescription)) {}

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const NSDictionary& userInfo() const { return userInfo_; }
  // The text under NSLocalizedDescriptionKey, or a generic text naming domain and code.
  std::string localizedDescription() const;
  // The native object's own description when there is one, else
  // Error Domain=D Code=N "text" UserInfo={key=value}
  std::string description() const;
  // The platform's own error object, or null when this value was made here.
  const std::shared_ptr<const void>& native() const { return native_; }

 private:
  std::string domain_;
  std::int64_t code_;
  NSDictionary userInfo_;
  std::shared_ptr<const void> native_;
  std::optional<std::string> nativeDescription_;
};

using NSErrorRef = std::shared_ptr<const NSError>;

inline NSErrorRef makeError(std::string domain, std::int64_t code,
                            std::string localizedDescription) {
  return std::make_shared<const NSError>(
      std::move(domain), code,
      NSDictionary{{NSLocalizedDescriptionKey, NSObject{std::move(localizedDescription)}}});
}

}  // namespace platform
