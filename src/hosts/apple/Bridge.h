// Conversions between the system's objects and the platform layer's values.
#pragma once

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <memory>
#include <optional>
#include <vector>

#include "hosts/apple/ObjCHolders.h"
#include "platform/NSError.h"
#include "platform/NetworkExtension.h"
#include "platform/Object.h"

namespace hosts::apple {

platform::NSString toPlatformString(NSString* text);
// Kind from objCType: q/l/i/s/c signed, Q/L/I/S/C unsigned, d/f floating, B (bool) signed.
platform::NSObject toPlatformNumber(NSNumber* number);
// NSString text, NSNumber number, NSData bytes; anything else only as its description.
platform::NSObject toPlatformObject(id value);
// nil stays absent.
std::optional<platform::NSDictionary> toPlatformOptions(NSDictionary* options);

Retained<NSNumber*> toNSNumber(const platform::NSNumber& number);

// A system error keeps the very object in native(); nil gives no error.
platform::NSErrorRef toPlatformError(NSError* error);
// The original object for an error that came from the system; otherwise a new one with the
// domain, the code and the localized description as its only user-info entry.
Retained<NSError*> toNSError(const platform::NSErrorRef& error);

// Built in the order the system documents for these objects.
Retained<NEPacketTunnelNetworkSettings*> toNESettings(
    const platform::NEPacketTunnelNetworkSettings& settings);

std::vector<platform::NSData> toPlatformPackets(NSArray* packets);
std::vector<platform::NSNumber> toPlatformProtocols(NSArray* protocols);

}  // namespace hosts::apple
