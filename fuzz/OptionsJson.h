// The options dictionary as --options JSON text, and its comparison: shared by
// the two targets that parse tunnel-host's input.
#pragma once

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <variant>

#include "FuzzSupport.h"
#include "platform/Object.h"

namespace fuzzing {

// The JSON text tunnel-host should read back as this very dictionary. Objects
// of another kind carry their JSON text, which is parsed back here.
inline std::string optionsAsJson(const platform::NSDictionary& options) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : options.entries()) {
    if (const auto* text = std::get_if<platform::NSString>(&value)) {
      object[key] = *text;
    } else if (const auto* number = std::get_if<platform::NSNumber>(&value)) {
      switch (number->kind()) {
        case platform::NSNumber::Kind::Signed:
          object[key] = number->int64Value();
          break;
        case platform::NSNumber::Kind::Unsigned:
          object[key] = std::stoull(number->description());
          break;
        case platform::NSNumber::Kind::Floating: {
          // description() is the shortest text that reads back as the same double.
          const std::string printed = number->description();
          const char* last = printed.data() + printed.size();
          double d = 0;
          const auto [end, error] = std::from_chars(printed.data(), last, d);
          check(error == std::errc{} && end == last,
                "a floating number's description does not read back");
          object[key] = d;
          break;
        }
      }
    } else if (const auto* other = std::get_if<platform::NSOpaque>(&value)) {
      auto parsed = nlohmann::json::parse(other->description, nullptr, false);
      check(!parsed.is_discarded(), "an object of another kind does not hold JSON text");
      object[key] = std::move(parsed);
    } else {
      fail("bytes in options read from JSON");
    }
  }
  return object.dump();
}

}  // namespace fuzzing
