// The host's error object: a domain, an integer code and user information.
// Handed around by shared reference so "the very same object" is observable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Object.h"

namespace platform {

inline const std::string NSLocalizedDescriptionKey = "NSLocalizedDescription";

class NSError {
 public:
  NSError(std::string domain, std::int64_t code, NSDictionary userInfo)
      : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const NSDictionary& userInfo() const { return userInfo_; }
  // The text under NSLocalizedDescriptionKey, or a generic text naming domain and code.
  std::string localizedDescription() const;
  // Error Domain=D Code=N "text" UserInfo={key=value}
  std::string description() const;

 private:
  std::string domain_;
  std::int64_t code_;
  NSDictionary userInfo_;
};

using NSErrorRef = std::shared_ptr<const NSError>;

inline NSErrorRef makeError(std::string domain, std::int64_t code,
                            std::string localizedDescription) {
  return std::make_shared<const NSError>(
      std::move(domain), code,
      NSDictionary{{NSLocalizedDescriptionKey, NSObject{std::move(localizedDescription)}}});
}

}  // namespace platform
