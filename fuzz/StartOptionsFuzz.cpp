// Start options of every kind through the provider's start sequence on the
// scripted host, each start answered by the host, then a stop.
//
// Input: a byte giving 1-3 starts, then per start a flags byte (bit 0: no
// options at all, bit 1: the host refuses the settings) and a dictionary: an
// entry count, then per entry a key (a byte below 8 picks a known key, else a
// text follows) and a value (a kind byte, then its bytes; see readValue).
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "hosts/scripted/ScriptedHost.h"
#include "net/NetworkAddress.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "provider/PacketTunnelProvider.h"

namespace {

using fuzzing::check;
using platform::NSDictionary;
using platform::NSNumber;
using platform::NSObject;

const char* const kKeys[] = {"address", "prefixLength", "mtu",   "port",
                             "MTU",     "Address",      "extra", ""};
constexpr int kMaxNesting = 4;

// What the target knows of each top-level value from the bytes it was made of,
// without asking the product: its text when it is one, its whole number when
// it is a number that is exactly a signed 64-bit integer.
struct Expected {
  std::optional<std::string> text;
  std::optional<std::int64_t> whole;
};

std::optional<std::int64_t> wholeFromDouble(double d) {
  // 2^63 is a double but not an int64; every double at or beyond it is whole.
  if (!std::isfinite(d) || std::floor(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

NSDictionary readDictionary(fuzzing::ByteReader& in, int depth,
                            std::map<std::string, Expected>* expected);

NSObject readValue(fuzzing::ByteReader& in, int depth, Expected& expected) {
  switch (in.byte() % 9) {
    case 0: {
      std::string text = in.text();
      expected.text = text;
      return text;
    }
    case 1: {
      const auto v = in.raw<std::int64_t>();
      expected.whole = v;
      return NSNumber::fromInt64(v);
    }
    case 2: {
      const auto v = in.raw<std::uint64_t>();
      if (v >> 63 == 0) expected.whole = static_cast<std::int64_t>(v);
      return NSNumber::fromUInt64(v);
    }
    case 3: {
      const auto v = in.raw<double>();
      expected.whole = wholeFromDouble(v);
      return NSNumber::fromDouble(v);
    }
    case 4: {
      const std::string bytes = in.text();
      return platform::NSData(bytes.begin(), bytes.end());
    }
    case 5:
      return platform::NSOpaque{in.text()};
    case 6:
      // A nested dictionary reaches the provider the way the hosts pass one: as an object of
      // another kind that keeps only its printed form.
      return platform::NSOpaque{readDictionary(in, depth + 1, nullptr).description()};
    case 7: {
      // Small whole numbers, so ports and prefix lengths in range are easy to reach.
      const std::int64_t v = in.raw<std::int16_t>();
      expected.whole = v;
      return NSNumber::fromInt64(v);
    }
    default: {
      const double v = in.raw<std::int16_t>() + ((in.byte() & 1) ? 0.5 : 0.0);
      expected.whole = wholeFromDouble(v);
      return NSNumber::fromDouble(v);
    }
  }
}

NSDictionary readDictionary(fuzzing::ByteReader& in, int depth,
                            std::map<std::string, Expected>* expected) {
  NSDictionary dictionary;
  const int count = depth >= kMaxNesting ? 0 : in.byte() % 9;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t selector = in.byte();
    std::string key = selector < 8 ? kKeys[selector] : in.text();
    Expected value;
    dictionary.set(key, readValue(in, depth, value));
    // A later entry with the same key replaces the earlier one, here as in the dictionary.
    if (expected) (*expected)[key] = value;
  }
  return dictionary;
}

struct ExpectedOptions {
  std::string address;
  std::int64_t prefixLength, mtu, port;
};

std::optional<ExpectedOptions> usableOptions(const std::map<std::string, Expected>& values) {
  auto find = [&](const char* key) -> const Expected* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  const Expected* address = find("address");
  const Expected* prefix = find("prefixLength");
  const Expected* mtu = find("mtu");
  const Expected* port = find("port");
  if (!address || !address->text || !prefix || !prefix->whole || !mtu || !mtu->whole || !port ||
      !port->whole) {
    return std::nullopt;
  }
  return ExpectedOptions{*address->text, *prefix->whole, *mtu->whole, *port->whole};
}

bool descriptorOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The relay socket is closed by the read source's cancel handler on a dispatch
// worker, a moment after the stop returns.
void awaitClosed(const std::set<int>& descriptors, const tunnel::PacketTunnelProvider& provider) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool open = provider.udpFD.load() >= 0;
    for (int fd : descriptors) open = open || descriptorOpen(fd);
    if (!open) return;
    check(std::chrono::steady_clock::now() < deadline, "a relay socket stayed open after stop");
    std::this_thread::yield();
  }
}

struct Completion {
  std::atomic<int> calls{0};
  platform::NSErrorRef error;

  platform::ErrorHandler handler(const std::shared_ptr<Completion>& self) {
    return [self](platform::NSErrorRef e) {
      self->error = std::move(e);
      self->calls.fetch_add(1);
    };
  }
};

void checkMissingOptions(const Completion& completion) {
  check(completion.calls.load() == 1, "a refused start completed other than once");
  check(completion.error != nullptr, "a start without usable options succeeded");
  check(completion.error->domain() == tunnel::TunnelError::domain &&
            completion.error->code() == tunnel::TunnelError::missingOptions,
        "a start without usable options failed with another error than code 1");
  check(completion.error->localizedDescription() == "Missing options",
        "the code 1 error is not \"Missing options\"");
}

void checkSettings(const platform::NEPacketTunnelNetworkSettings& settings,
                   const ExpectedOptions& options) {
  check(settings.tunnelRemoteAddress() == options.address, "settings: remote address");
  check(settings.mtu() == NSNumber::fromInt64(options.mtu), "settings: MTU");
  check(settings.ipv6Settings().has_value(), "settings: no IPv6 settings");
  const auto& ipv6 = *settings.ipv6Settings();
  check(ipv6.addresses() == std::vector<std::string>{options.address}, "settings: addresses");
  check(ipv6.networkPrefixLengths() ==
            std::vector<NSNumber>{NSNumber::fromInt64(options.prefixLength)},
        "settings: prefix lengths");
  check(ipv6.includedRoutes().size() == 1, "settings: not exactly one route");
  const auto& route = ipv6.includedRoutes()[0];
  check(route.destinationAddress() == net::networkAddress(options.address, options.prefixLength),
        "settings: route destination");
  check(route.destinationNetworkPrefixLength() == NSNumber::fromInt64(options.prefixLength),
        "settings: route prefix length");
  check(!route.gatewayAddress(), "settings: route has a gateway");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(platform::dispatch::start() == 0, "the dispatch engine does not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ByteReader in(data, size);
  platform::LogCapture log;
  auto host = std::make_shared<hosts::scripted::ScriptedHost>();
  auto provider = std::make_shared<tunnel::PacketTunnelProvider>();
  provider->attachHost(host);

  std::vector<std::shared_ptr<Completion>> completions;
  std::set<int> relaySockets;
  const int starts = 1 + in.byte() % 3;
  for (int s = 0; s < starts; ++s) {
    const std::uint8_t flags = in.byte();
    std::map<std::string, Expected> values;
    NSDictionary dictionary = readDictionary(in, 0, &values);
    std::optional<NSDictionary> options;
    if (!(flags & 1)) options = dictionary;
    const bool hostRefuses = flags & 2;
    const std::int64_t refusalCode = hostRefuses ? in.raw<std::int64_t>() : 0;

    auto completion = std::make_shared<Completion>();
    completions.push_back(completion);
    const std::size_t settingsBefore = host->appliedSettings().size();
    const int fdBefore = provider->udpFD.load();
    log.clear();
    provider->startTunnelWithOptions(options, completion->handler(completion));

    const auto messages = log.messages();
    check(!messages.empty() && messages[0] == "[startTunnel] called with options: " +
                                                  (options ? options->description() : "nil"),
          "the start does not log the options it was given first");

    const std::optional<ExpectedOptions> usable =
        options ? usableOptions(values) : std::optional<ExpectedOptions>{};
    if (!usable) {
      checkMissingOptions(*completion);
      check(host->appliedSettings().size() == settingsBefore, "refused options reached the host");
      check(host->pendingContinuations() == 0, "a refused start left a continuation");
      check(provider->udpFD.load() == fdBefore, "a refused start changed the relay socket");
      continue;
    }

    check(completion->calls.load() == 0, "the start completed before the host applied settings");
    const auto applied = host->appliedSettings();
    check(applied.size() == settingsBefore + 1, "a start did not hand over exactly one settings");
    checkSettings(*applied.back(), *usable);
    check(host->pendingContinuations() == 1, "a start left other than one continuation");

    if (hostRefuses) {
      const auto refusal = platform::makeError("ScriptedHost", refusalCode, "refused");
      check(host->answerSettings(refusal), "no continuation to answer");
      check(completion->calls.load() == 1, "a refused settings completed other than once");
      check(completion->error == refusal, "the host's error did not come back as the same object");
      check(provider->udpFD.load() == fdBefore, "refused settings changed the relay socket");
      continue;
    }
    check(host->answerSettings(), "no continuation to answer");
    check(completion->calls.load() == 1, "an applied start completed other than once");
    // The promise for a port outside 0-65535: code 3, the connect refused.
    const bool portFits = usable->port >= 0 && usable->port <= 65535;
    if (portFits) {
      check(completion->error == nullptr, "a start with usable options failed");
      const int fd = provider->udpFD.load();
      check(fd >= 0 && provider->hasReadSource(), "a started tunnel has no relay socket");
      relaySockets.insert(fd);
    } else {
      check(completion->error != nullptr && completion->error->domain() == "PacketTunnel" &&
                completion->error->code() == tunnel::TunnelError::connectFailed,
            "a port outside 0-65535 did not fail with code 3");
      check(provider->udpFD.load() == fdBefore, "a failed connect changed the relay socket");
    }
  }

  bool stopped = false;
  provider->stopTunnelWithReason(1, [&stopped] { stopped = true; });
  check(stopped, "the stop did not complete");
  check(!provider->hasReadSource(), "a read source survived the stop");
  awaitClosed(relaySockets, *provider);
  for (const auto& completion : completions) {
    check(completion->calls.load() == 1, "a start completed other than exactly once");
  }
  check(host->pendingContinuations() == 0, "a continuation outlived its start");
  return 0;
}
