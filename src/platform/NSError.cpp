#include "platform/NSError.h"

namespace platform {

std::string NSError::localizedDescription() const {
  if (const NSObject* text = userInfo_.find(NSLocalizedDescriptionKey)) {
    if (const auto* s = std::get_if<NSString>(text)) return *s;
  }
  return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) +
         ".)";
}

std::string NSError::description() const {
  if (nativeDescription_) return *nativeDescription_;
  std::string info;
  for (const auto& [key, value] : userInfo_.entries()) {
    if (!info.empty()) info += ", ";
    info += key + "=" +
            (std::holds_alternative<NSString>(value) ? std::get<NSString>(value) : describe(value));
  }
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
         localizedDescription() + "\" UserInfo={" + info + "}";
}

}  // namespace platform
