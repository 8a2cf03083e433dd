// tunnel-host's --options JSON: refused past the nesting bound or with a NUL
// byte in it, otherwise read exactly when it is a JSON object, each value of
// the kind its JSON gives it, and the dictionary read back unchanged from its
// own JSON text.
//
// Input: the JSON text.
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "OptionsJson.h"
#include "hosts/linux/CommandLine.h"

namespace {

using fuzzing::check;

// Counts nesting from the parser's own events, not from the characters.
struct DepthCounter : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool topIsObject = false;
  bool started = false;

  bool open(bool object) {
    if (!started) topIsObject = object;
    started = true;
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool scalar() {
    started = true;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void checkValue(const platform::NSObject& value) {
  if (const auto* number = std::get_if<platform::NSNumber>(&value)) {
    if (number->kind() == platform::NSNumber::Kind::Unsigned) {
      check(!number->exactInt64(), "an unsigned number that fits int64 was not made signed");
    }
    return;
  }
  if (const auto* other = std::get_if<platform::NSOpaque>(&value)) {
    const auto parsed = nlohmann::json::parse(other->description, nullptr, false);
    check(!parsed.is_discarded(), "an object of another kind does not hold JSON text");
    check(parsed.is_boolean() || parsed.is_null() || parsed.is_array() || parsed.is_object(),
          "a string or number was kept as an object of another kind");
    check(parsed.dump() == other->description, "an object's JSON text is not its compact form");
    return;
  }
  check(std::holds_alternative<platform::NSString>(value), "bytes in options read from JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = linuxhost::parseOptionsJson(text);

  DepthCounter counter;
  const bool valid = nlohmann::json::sax_parse(text, &counter);
  const bool tooDeep = counter.deepest > linuxhost::kMaxOptionsDepth;
  const auto* error = std::get_if<std::string>(&parsed);
  // The parser stops at a NUL byte as at the end: the text is refused instead.
  const bool holdsNul = text.find('\0') != std::string_view::npos;
  if (!valid || tooDeep || !counter.topIsObject || holdsNul) {
    check(error != nullptr, "text that is not a JSON object within the bound was accepted");
    if (holdsNul) {
      check(error->find("a NUL byte") != std::string::npos,
            "a NUL byte refused for another reason");
      return 0;
    }
    if (valid && tooDeep) {
      check(error->find("nested deeper") != std::string::npos,
            "JSON nested past the bound refused for another reason");
    }
    return 0;
  }
  check(error == nullptr, "a JSON object within the nesting bound was refused");
  const auto& options = std::get<platform::NSDictionary>(parsed);
  for (const auto& [key, value] : options.entries()) checkValue(value);

  const auto again = linuxhost::parseOptionsJson(fuzzing::optionsAsJson(options));
  const auto* reread = std::get_if<platform::NSDictionary>(&again);
  check(reread && reread->entries() == options.entries(),
        "the options do not read back unchanged from their JSON text");
  return 0;
}
