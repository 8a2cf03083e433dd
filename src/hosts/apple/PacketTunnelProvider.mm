#import "hosts/apple/PacketTunnelProvider.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#import "hosts/apple/Bridge.h"
#include "provider/PacketTunnelProvider.h"

namespace hosts::apple {

namespace {

using ErrorBlock = void (^)(NSError*);
using VoidBlock = void (^)(void);
using DataBlock = void (^)(NSData*);
// Inside a class derived from platform::NEPacketTunnelFlow that name means the C++ base.
using SystemFlow = NEPacketTunnelFlow;

class PacketFlow final : public platform::NEPacketTunnelFlow {
 public:
  explicit PacketFlow(Retained<SystemFlow*> flow) : flow_(std::move(flow)) {}

  void readPacketsWithCompletionHandler(platform::PacketReadHandler handler) override {
    [flow_.get() readPacketsWithCompletionHandler:^(NSArray* packets, NSArray* protocols) {
      std::vector<platform::NSData> data;
      std::vector<platform::NSNumber> labels;
      @autoreleasepool {
        data = toPlatformPackets(packets);
        labels = toPlatformProtocols(protocols);
      }
      handler(std::move(data), std::move(labels));
    }];
  }

  // The packets' own bytes, lent for the handler's run: one allocation per batch, none per
  // packet.
  void readPacketBytesWithCompletionHandler(platform::PacketBytesReadHandler handler) override {
    [flow_.get() readPacketsWithCompletionHandler:^(NSArray* packets, NSArray* protocols) {
      (void)protocols;
      std::vector<platform::PacketBytes> lent;
      lent.reserve([packets count]);
      for (NSUInteger i = 0; i < [packets count]; ++i) {
        NSData* packet = [packets objectAtIndex:i];
        lent.emplace_back(static_cast<const std::uint8_t*>([packet bytes]), [packet length]);
      }
      handler(lent);
    }];
  }

  // Called on the provider's own threads, which have no autorelease pool of their own.
  bool writePackets(std::vector<platform::NSData> packets,
                    std::vector<platform::NSNumber> protocols) override {
    const std::vector<platform::PacketBytes> lent(packets.begin(), packets.end());
    @autoreleasepool {
      return write(lent, protocols);
    }
  }

  // Each packet copied once, into the NSData the system takes.
  bool writePacketBytes(std::span<const platform::PacketBytes> packets,
                        std::span<const platform::NSNumber> protocols) override {
    @autoreleasepool {
      return write(packets, protocols);
    }
  }

 private:
  bool write(std::span<const platform::PacketBytes> packets,
             std::span<const platform::NSNumber> protocols) {
    auto data =
        Retained<NSMutableArray*>::adopt([[NSMutableArray alloc] initWithCapacity:packets.size()]);
    for (const platform::PacketBytes packet : packets) {
      auto bytes = Retained<NSData*>::adopt([[NSData alloc] initWithBytes:packet.data()
                                                                   length:packet.size()]);
      [data.get() addObject:bytes.get()];
    }
    auto labels = Retained<NSMutableArray*>::adopt(
        [[NSMutableArray alloc] initWithCapacity:protocols.size()]);
    for (const platform::NSNumber& protocol : protocols) {
      [labels.get() addObject:toNSNumber(protocol).get()];
    }
    return [flow_.get() writePackets:data.get() withProtocols:labels.get()];
  }

  Retained<SystemFlow*> flow_;
};

}  // namespace

// The C++ provider's host. It refers to the Objective-C object weakly: that object owns the
// provider, which holds this host, so a strong reference would keep all three alive for ever.
class ProviderHost final : public platform::NEProviderHost {
 public:
  explicit ProviderHost(PacketTunnelProvider* owner) : owner_(owner) {}

  // From the owner's dealloc: a callback that still holds the C++ provider finds no host.
  void detach() {
    owner_.clear();
    std::lock_guard lock(mutex_);
    detached_ = true;
    flow_.reset();
  }

  void setTunnelNetworkSettings(
      std::shared_ptr<const platform::NEPacketTunnelNetworkSettings> settings,
      platform::ErrorHandler completionHandler) override {
    // Held for the length of one call into the system.
    Retained<PacketTunnelProvider*> owner = owner_.load();
    if (!owner) {
      completionHandler(platform::makeError(
          platform::kHostErrorDomain, platform::kHostErrorProviderGone, "The provider is gone"));
      return;
    }
    @autoreleasepool {
      Retained<NEPacketTunnelNetworkSettings*> system = toNESettings(*settings);
      [owner.get() setTunnelNetworkSettings:system.get()
                          completionHandler:^(NSError* error) {
                            completionHandler(toPlatformError(error));
                          }];
    }
  }

  std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() override {
    {
      std::lock_guard lock(mutex_);
      if (flow_ || detached_) return flow_;
    }
    // Released after the lock below: a last release runs dealloc, which takes the lock.
    Retained<PacketTunnelProvider*> owner = owner_.load();
    if (!owner) return nullptr;
    // The system's flow never changes for a provider, so one wrapper serves every call.
    auto flow =
        std::make_shared<PacketFlow>(Retained<SystemFlow*>::retain([owner.get() packetFlow]));
    std::lock_guard lock(mutex_);
    if (!flow_ && !detached_) flow_ = std::move(flow);
    return flow_;
  }

 private:
  WeakReference<PacketTunnelProvider*> owner_;
  std::mutex mutex_;
  bool detached_ = false;
  std::shared_ptr<PacketFlow> flow_;
};

}  // namespace hosts::apple

using hosts::apple::CopiedBlock;

@implementation PacketTunnelProvider

- (instancetype)init {
  self = [super init];
  if (self) {
    provider_ = std::make_shared<tunnel::PacketTunnelProvider>();
    host_ = std::make_shared<hosts::apple::ProviderHost>(self);
    provider_->attachHost(host_);
  }
  return self;
}

- (void)dealloc {
  if (host_) host_->detach();
  [super dealloc];
}

- (void)startTunnelWithOptions:(NSDictionary*)options
             completionHandler:(void (^)(NSError*))completionHandler {
  CopiedBlock<hosts::apple::ErrorBlock> completion(completionHandler);
  provider_->startTunnelWithOptions(hosts::apple::toPlatformOptions(options),
                                    [completion](platform::NSErrorRef error) {
                                      if (!completion) return;
                                      @autoreleasepool {
                                        completion.get()(hosts::apple::toNSError(error).get());
                                      }
                                    });
}

- (void)stopTunnelWithReason:(NEProviderStopReason)reason
           completionHandler:(void (^)(void))completionHandler {
  provider_->stopTunnelWithReason(
      static_cast<std::int64_t>(reason),
      [completion = CopiedBlock<hosts::apple::VoidBlock>(completionHandler)] {
        if (completion) completion.get()();
      });
}

- (void)handleAppMessage:(NSData*)messageData
       completionHandler:(void (^)(NSData*))completionHandler {
  const auto* bytes = static_cast<const std::uint8_t*>([messageData bytes]);
  provider_->handleAppMessage(platform::NSData(bytes, bytes + [messageData length]),
                              [completion = CopiedBlock<hosts::apple::DataBlock>(
                                   completionHandler)](std::optional<platform::NSData> reply) {
                                if (!completion) return;
                                if (!reply) {
                                  completion.get()(nil);
                                  return;
                                }
                                auto data = hosts::apple::Retained<NSData*>::adopt([[NSData alloc]
                                    initWithBytes:reply->data()
                                           length:reply->size()]);
                                completion.get()(data.get());
                              });
}

- (void)sleepWithCompletionHandler:(void (^)(void))completionHandler {
  provider_->sleepWithCompletionHandler(
      [completion = CopiedBlock<hosts::apple::VoidBlock>(completionHandler)] {
        if (completion) completion.get()();
      });
}

- (void)wake {
  provider_->wake();
}

@end
