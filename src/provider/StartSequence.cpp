#include <variant>

#include "net/NetworkAddress.h"
#include "platform/Log.h"
#include "provider/PacketTunnelProvider.h"

namespace tunnel {

platform::NSErrorRef TunnelError::make(Code code, std::string description) {
  return platform::makeError(domain, code, std::move(description));
}

namespace {

std::optional<std::int64_t> readInteger(const platform::NSDictionary& options, const char* key) {
  const platform::NSObject* value = options.find(key);
  if (!value) return std::nullopt;
  const auto* number = std::get_if<platform::NSNumber>(value);
  if (!number) return std::nullopt;
  return number->exactInt64();
}

}  // namespace

std::optional<TunnelOptions> readTunnelOptions(
    const std::optional<platform::NSDictionary>& options) {
  if (!options || options->count() == 0) return std::nullopt;
  TunnelOptions out;
  const platform::NSObject* address = options->find("address");
  if (!address || !std::holds_alternative<platform::NSString>(*address)) return std::nullopt;
  out.address = std::get<platform::NSString>(*address);
  auto prefixLength = readInteger(*options, "prefixLength");
  if (!prefixLength) return std::nullopt;
  auto mtu = readInteger(*options, "mtu");
  if (!mtu) return std::nullopt;
  auto port = readInteger(*options, "port");
  if (!port) return std::nullopt;
  out.prefixLength = *prefixLength;
  out.mtu = *mtu;
  out.port = *port;
  return out;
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
