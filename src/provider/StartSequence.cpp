#include <utility>
#include <variant>

#include "net/NetworkAddress.h"
#include "platform/Log.h"
#include "provider/PacketTunnelProvider.h"

namespace tunnel {

platform::NSErrorRef TunnelError::make(Code code, std::string description) {
  return platform::makeError(domain, code, std::move(description));
}

std::variant<TunnelOptions, UnreadOption> readEachTunnelOption(
    const std::optional<platform::NSDictionary>& options) {
  const auto stop = [&](const char* key) {
    const platform::NSObject* value = options ? options->find(key) : nullptr;
    return UnreadOption{key, value ? std::optional(*value) : std::nullopt};
  };
  if (!options || options->count() == 0) return stop("address");
  TunnelOptions out;
  const platform::NSObject* address = options->find("address");
  if (!address || !std::holds_alternative<platform::NSString>(*address)) return stop("address");
  out.address = std::get<platform::NSString>(*address);
  for (const auto& [key, field] :
       {std::pair{"prefixLength", &TunnelOptions::prefixLength},
        std::pair{"mtu", &TunnelOptions::mtu}, std::pair{"port", &TunnelOptions::port}}) {
    const platform::NSObject* value = options->find(key);
    const auto* number = value ? std::get_if<platform::NSNumber>(value) : nullptr;
    const auto exact = number ? number->exactInt64() : std::nullopt;
    if (!exact) return stop(key);
    out.*field = *exact;
  }
  return out;
}

std::optional<TunnelOptions> readTunnelOptions(
    const std::optional<platform::NSDictionary>& options) {
  auto read = readEachTunnelOption(options);
  if (auto* record = std::get_if<TunnelOptions>(&read)) return std::move(*record);
  return std::nullopt;
}

std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> makeTunnelSettings(
    const TunnelOptions& options, const std::string& network) {
  using platform::NSNumber;
  auto settings = std::make_shared<platform::NEPacketTunnelNetworkSettings>(options.address);
  platform::NEIPv6Settings ipv6({options.address}, {NSNumber::fromInt64(options.prefixLength)});
  platform::NEIPv6Route route(network, NSNumber::fromInt64(options.prefixLength));
  route.setGatewayAddress(std::nullopt);
  ipv6.setIncludedRoutes({std::move(route)});
  settings->setIPv6Settings(std::move(ipv6));
  settings->setMTU(NSNumber::fromInt64(options.mtu));
  return settings;
}

void PacketTunnelProvider::startTunnel(std::optional<platform::NSDictionary> options,
                                       platform::ErrorHandler completion) {
  platform::logLine("[startTunnel] called with options: " +
                    (options ? options->description() : std::string("nil")));
  const std::optional<TunnelOptions> read = readTunnelOptions(options);
  if (!read) {
    platform::logLine("[startTunnel] ERROR: missing required options");
    completion(TunnelError::make(TunnelError::missingOptions, "Missing options"));
    return;
  }
  const std::string network = net::networkAddress(read->address, read->prefixLength);
  platform::logLine("[startTunnel] address=" + read->address + " network=" + network +
                    " prefix=" + std::to_string(read->prefixLength) +
                    " mtu=" + std::to_string(read->mtu) + " port=" + std::to_string(read->port));
  setTunnelNetworkSettings(
      makeTunnelSettings(*read, network),
      SettingsContinuation{std::move(completion), read->port, strongSelf(), read->mtu});
}

}  // namespace tunnel
