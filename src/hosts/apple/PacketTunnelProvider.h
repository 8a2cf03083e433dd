// The extension's principal class: the system creates it and calls its entry points; it owns the
// C++ provider and is its host.
#pragma once

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <memory>

namespace tunnel {
class PacketTunnelProvider;
}
namespace hosts::apple {
class ProviderHost;
}

// Instance variables are declared here, not in the implementation: Debian's runtime, on which
// this class is checked, lays objects out from the interface.
@interface PacketTunnelProvider : NEPacketTunnelProvider {
  std::shared_ptr<tunnel::PacketTunnelProvider> provider_;
  std::shared_ptr<hosts::apple::ProviderHost> host_;
}
@end
