#import "hosts/apple/Bridge.h"

#include <cstdlib>
#include <string>
#include <variant>

namespace hosts::apple {

namespace {

Retained<NSString*> toNSString(const std::string& text) {
  return Retained<NSString*>::adopt([[NSString alloc] initWithBytes:text.data()
                                                             length:text.size()
                                                           encoding:NSUTF8StringEncoding]);
}

}  // namespace

platform::NSString toPlatformString(NSString* text) {
  if (text == nil) return {};
  @autoreleasepool {
    const char* utf8 = [text UTF8String];
    return utf8 ? platform::NSString(utf8) : platform::NSString();
  }
}

platform::NSObject toPlatformNumber(NSNumber* number) {
  const char* type = [number objCType];
  switch (type ? type[0] : '\0') {
    case 'q':
    case 'l':
    case 'i':
    case 's':
    case 'c':
    case 'B':
      return platform::NSNumber::fromInt64([number longLongValue]);
    case 'Q':
    case 'L':
    case 'I':
    case 'S':
    case 'C':
      return platform::NSNumber::fromUInt64([number unsignedLongLongValue]);
    case 'd':
    case 'f':
      return platform::NSNumber::fromDouble([number doubleValue]);
    default:
      return platform::NSOpaque{toPlatformString([number description])};
  }
}

platform::NSObject toPlatformObject(id value) {
  if ([value isKindOfClass:[NSString class]]) return toPlatformString(value);
  if ([value isKindOfClass:[NSNumber class]]) return toPlatformNumber(value);
  if ([value isKindOfClass:[NSData class]]) {
    NSData* data = value;
    const auto* bytes = static_cast<const std::uint8_t*>([data bytes]);
    return platform::NSData(bytes, bytes + [data length]);
  }
  return platform::NSOpaque{toPlatformString([value description])};
}

std::optional<platform::NSDictionary> toPlatformOptions(NSDictionary* options) {
  if (options == nil) return std::nullopt;
  platform::NSDictionary out;
  @autoreleasepool {
    NSEnumerator* keys = [options keyEnumerator];
    for (id key = [keys nextObject]; key != nil; key = [keys nextObject]) {
      const platform::NSString name = [key isKindOfClass:[NSString class]]
                                          ? toPlatformString(key)
                                          : toPlatformString([key description]);
      out.set(name, toPlatformObject([options objectForKey:key]));
    }
  }
  return out;
}

Retained<NSNumber*> toNSNumber(const platform::NSNumber& number) {
  // The platform number shows its unsigned and floating values only in their printed form,
  // which is exact (the shortest text that reads back as the same value).
  const std::string text = number.description();
  switch (number.kind()) {
    case platform::NSNumber::Kind::Signed:
      return Retained<NSNumber*>::adopt(
          [[NSNumber alloc] initWithLongLong:static_cast<long long>(number.int64Value())]);
    case platform::NSNumber::Kind::Unsigned:
      return Retained<NSNumber*>::adopt(
          [[NSNumber alloc] initWithUnsignedLongLong:std::strtoull(text.c_str(), nullptr, 10)]);
    case platform::NSNumber::Kind::Floating:
      return Retained<NSNumber*>::adopt(
          [[NSNumber alloc] initWithDouble:std::strtod(text.c_str(), nullptr)]);
  }
  return {};
}

platform::NSErrorRef toPlatformError(NSError* error) {
  if (error == nil) return nullptr;
  // The shared_ptr owns one reference to the original, dropped with the last copy of the value.
  std::shared_ptr<const void> native([error retain], [](const void* object) {
    [static_cast<id>(const_cast<void*>(object)) release];
  });
  return std::make_shared<const platform::NSError>(
      toPlatformString([error domain]), static_cast<std::int64_t>([error code]),
      platform::NSDictionary{
          {platform::NSLocalizedDescriptionKey, toPlatformString([error localizedDescription])}},
      std::move(native), toPlatformString([error description]));
}

Retained<NSError*> toNSError(const platform::NSErrorRef& error) {
  if (!error) return {};
  // In this host native() is only ever set by toPlatformError, so it is an NSError.
  if (error->native()) {
    return Retained<NSError*>::retain(
        static_cast<NSError*>(const_cast<void*>(error->native().get())));
  }
  Retained<NSString*> domain = toNSString(error->domain());
  Retained<NSString*> description = toNSString(error->localizedDescription());
  Retained<NSDictionary*> userInfo = Retained<NSDictionary*>::adopt([[NSDictionary alloc]
      initWithObjectsAndKeys:description.get(), NSLocalizedDescriptionKey, nil]);
  return Retained<NSError*>::adopt([[NSError alloc]
      initWithDomain:domain.get()
                code:static_cast<NSInteger>(error->code())
            userInfo:userInfo.get()]);
}

Retained<NEPacketTunnelNetworkSettings*> toNESettings(
    const platform::NEPacketTunnelNetworkSettings& settings) {
  Retained<NSString*> remote = toNSString(settings.tunnelRemoteAddress());
  auto tunnel = Retained<NEPacketTunnelNetworkSettings*>::adopt(
      [[NEPacketTunnelNetworkSettings alloc] initWithTunnelRemoteAddress:remote.get()]);
  if (const auto& ipv6 = settings.ipv6Settings()) {
    Retained<NSMutableArray*> addresses =
        Retained<NSMutableArray*>::adopt([[NSMutableArray alloc] init]);
    for (const std::string& address : ipv6->addresses()) {
      [addresses.get() addObject:toNSString(address).get()];
    }
    Retained<NSMutableArray*> lengths =
        Retained<NSMutableArray*>::adopt([[NSMutableArray alloc] init]);
    for (const platform::NSNumber& length : ipv6->networkPrefixLengths()) {
      [lengths.get() addObject:toNSNumber(length).get()];
    }
    auto v6 =
        Retained<NEIPv6Settings*>::adopt([[NEIPv6Settings alloc] initWithAddresses:addresses.get()
                                                              networkPrefixLengths:lengths.get()]);
    Retained<NSMutableArray*> routes =
        Retained<NSMutableArray*>::adopt([[NSMutableArray alloc] init]);
    for (const platform::NEIPv6Route& route : ipv6->includedRoutes()) {
      auto r = Retained<NEIPv6Route*>::adopt([[NEIPv6Route alloc]
          initWithDestinationAddress:toNSString(route.destinationAddress()).get()
                 networkPrefixLength:toNSNumber(route.destinationNetworkPrefixLength()).get()]);
      [r.get() setGatewayAddress:route.gatewayAddress() ? toNSString(*route.gatewayAddress()).get()
                                                        : nil];
      [routes.get() addObject:r.get()];
    }
    [v6.get() setIncludedRoutes:routes.get()];
    [tunnel.get() setIPv6Settings:v6.get()];
  }
  if (const auto& mtu = settings.mtu()) [tunnel.get() setMTU:toNSNumber(*mtu).get()];
  return tunnel;
}

std::vector<platform::NSData> toPlatformPackets(NSArray* packets) {
  std::vector<platform::NSData> out;
  out.reserve([packets count]);
  for (NSUInteger i = 0; i < [packets count]; ++i) {
    NSData* packet = [packets objectAtIndex:i];
    const auto* bytes = static_cast<const std::uint8_t*>([packet bytes]);
    out.emplace_back(bytes, bytes + [packet length]);
  }
  return out;
}

std::vector<platform::NSNumber> toPlatformProtocols(NSArray* protocols) {
  std::vector<platform::NSNumber> out;
  out.reserve([protocols count]);
  for (NSUInteger i = 0; i < [protocols count]; ++i) {
    NSNumber* protocol = [protocols objectAtIndex:i];
    out.push_back(platform::NSNumber::fromInt64([protocol longLongValue]));
  }
  return out;
}

}  // namespace hosts::apple
