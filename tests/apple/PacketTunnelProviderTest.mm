// The principal class driven through its entry points, as the system would, against the fake
// NetworkExtension classes, with the C++ provider relaying over real loopback sockets.
#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../unit/ProviderFixture.h"
#import "FakeNetworkExtension.h"
#import "hosts/apple/Bridge.h"
#import "hosts/apple/ObjCHolders.h"
#import "hosts/apple/PacketTunnelProvider.h"

// Lets a test keep the C++ provider past the Objective-C object, as a callback of the system's
// could.
@interface ProviderKeepingProbe : PacketTunnelProvider
- (std::shared_ptr<tunnel::PacketTunnelProvider>)cppProvider;
@end

@implementation ProviderKeepingProbe
- (std::shared_ptr<tunnel::PacketTunnelProvider>)cppProvider {
  return provider_;
}
@end

namespace {

using hosts::apple::CopiedBlock;
using hosts::apple::Retained;
using testing_support::Companion;
using testing_support::eventually;
using ErrorBlock = void (^)(NSError*);
using VoidBlock = void (^)(void);

// Records the calls of one completion handler.
struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  Retained<NSError*> error;

  CopiedBlock<ErrorBlock> errorBlock() {
    Completion* self = this;
    return CopiedBlock<ErrorBlock>(^(NSError* e) {
      self->record(e);
    });
  }
  CopiedBlock<VoidBlock> voidBlock() {
    Completion* self = this;
    return CopiedBlock<VoidBlock>(^{
      self->record(nil);
    });
  }
  void record(NSError* e) {
    std::lock_guard lock(mutex);
    ++calls;
    error = Retained<NSError*>::retain(e);
    changed.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

NSString* text(const char* utf8) {
  return [NSString stringWithUTF8String:utf8];
}

NSNumber* signedNumber(long long value) {
  return [NSNumber numberWithLongLong:value];
}

NSDictionary* optionsFor(long long port, long long mtu = 900) {
  return [NSDictionary dictionaryWithObjectsAndKeys:text("fd00::2"), text("address"),
                                                    signedNumber(64), text("prefixLength"),
                                                    signedNumber(mtu), text("mtu"),
                                                    signedNumber(port), text("port"), nil];
}

// The relay socket's address, learnt from the first datagram it sends.
struct Peer {
  sockaddr_in address{};
  socklen_t length = sizeof address;
};

class AppleProviderTest : public ::testing::Test {
 protected:
  AppleProviderTest() : pool_([[NSAutoreleasePool alloc] init]) {
    fake_ne::clearSettingsCalls();
    provider = [[PacketTunnelProvider alloc] init];
  }

  // Everything the test made must be gone once the provider is: the fakes count themselves.
  void TearDown() override {
    [provider release];
    provider = nil;
    [pool_ drain];
    pool_ = nil;
    EXPECT_TRUE(eventually([] { return fake_ne::liveObjects() == 0; }))
        << fake_ne::liveObjects() << " fake objects still alive";
  }

  ~AppleProviderTest() override { [pool_ drain]; }

  NEPacketTunnelFlow* flow() { return [provider packetFlow]; }

  // Starts, lets the system apply the settings, and waits for the first packet read.
  void startForwarding(const Companion& companion, Completion& start) {
    [provider startTunnelWithOptions:optionsFor(companion.port())
                   completionHandler:start.errorBlock().get()];
    ASSERT_TRUE([provider fakeAnswerSettings:nil]);
    ASSERT_EQ(start.count(), 1);
    ASSERT_EQ(start.error.get(), nil);
    ASSERT_TRUE([flow() fakeWaitForOutstandingReads:1]);
  }

  PacketTunnelProvider* provider = nil;
  platform::LogCapture log;

 private:
  NSAutoreleasePool* pool_;
};

TEST_F(AppleProviderTest, StartAppliesExactlyTheSettingsTheOptionsGive) {
  Companion companion;
  Completion start;
  [provider startTunnelWithOptions:optionsFor(companion.port())
                 completionHandler:start.errorBlock().get()];
  EXPECT_EQ(start.count(), 0);

  NSArray* applied = [provider fakeAppliedSettings];
  ASSERT_EQ([applied count], 1u);
  id first = [applied objectAtIndex:0];
  ASSERT_TRUE([first isKindOfClass:[NEPacketTunnelNetworkSettings class]]);
  NEPacketTunnelNetworkSettings* settings = first;
  EXPECT_TRUE([[settings tunnelRemoteAddress] isEqualToString:text("fd00::2")]);
  EXPECT_TRUE([[settings MTU] isEqualToNumber:signedNumber(900)]);
  NEIPv6Settings* ipv6 = [settings IPv6Settings];
  ASSERT_NE(ipv6, nil);
  EXPECT_TRUE([[ipv6 addresses] isEqualToArray:[NSArray arrayWithObject:text("fd00::2")]]);
  EXPECT_TRUE(
      [[ipv6 networkPrefixLengths] isEqualToArray:[NSArray arrayWithObject:signedNumber(64)]]);
  ASSERT_EQ([[ipv6 includedRoutes] count], 1u);
  NEIPv6Route* route = [[ipv6 includedRoutes] objectAtIndex:0];
  EXPECT_TRUE([[route destinationAddress] isEqualToString:text("fd00::")]);
  EXPECT_TRUE([[route destinationNetworkPrefixLength] isEqualToNumber:signedNumber(64)]);
  EXPECT_EQ([route gatewayAddress], nil);
  EXPECT_EQ(fake_ne::settingsCalls(),
            (std::vector<std::string>{"tunnel fd00::2", "ipv6", "route", "route gateway",
                                      "includedRoutes", "setIPv6Settings", "setMTU"}));

  ASSERT_TRUE([provider fakeAnswerSettings:nil]);
  EXPECT_EQ(start.count(), 1);
  EXPECT_EQ(start.error.get(), nil);
  EXPECT_TRUE([flow() fakeWaitForOutstandingReads:1]);
}

// The same answers as the scripted host's start-sequence table, each value made the way the
// system's Foundation makes it.
TEST_F(AppleProviderTest, OptionValuesCountAsMissingByKind) {
  auto full = [] { return [NSMutableDictionary dictionaryWithDictionary:optionsFor(777)]; };
  auto without = [&](const char* key) {
    NSMutableDictionary* d = full();
    [d removeObjectForKey:text(key)];
    return static_cast<NSDictionary*>(d);
  };
  auto with = [&](const char* key, id value) {
    NSMutableDictionary* d = full();
    [d setObject:value forKey:text(key)];
    return static_cast<NSDictionary*>(d);
  };
  const std::uint8_t bytes[] = {0x03, 0x09};
  struct Case {
    const char* name;
    NSDictionary* options;
    bool missing;
  };
  const Case cases[] = {
      {"absent", nil, true},
      {"empty", [NSDictionary dictionary], true},
      {"no address", without("address"), true},
      {"no prefixLength", without("prefixLength"), true},
      {"no mtu", without("mtu"), true},
      {"no port", without("port"), true},
      {"address as number", with("address", signedNumber(1)), true},
      {"mtu as text", with("mtu", text("900")), true},
      {"port as bytes", with("port", [NSData dataWithBytes:bytes length:sizeof bytes]), true},
      {"prefixLength as other", with("prefixLength", [NSArray arrayWithObject:text("1")]), true},
      {"prefixLength as null", with("prefixLength", [NSNull null]), true},
      {"mtu 900.5", with("mtu", [NSNumber numberWithDouble:900.5]), true},
      {"port above signed range",
       with("port", [NSNumber numberWithUnsignedLongLong:9223372036854775808ull]), true},
      {"key in other case",
       [&] {
         NSMutableDictionary* d = full();
         [d removeObjectForKey:text("mtu")];
         [d setObject:signedNumber(900) forKey:text("MTU")];
         return static_cast<NSDictionary*>(d);
       }(),
       true},
      {"mtu 900.0", with("mtu", [NSNumber numberWithDouble:900.0]), false},
      {"mtu as float", with("mtu", [NSNumber numberWithFloat:900.0f]), false},
      {"port unsigned", with("port", [NSNumber numberWithUnsignedLongLong:777]), false},
      {"port unsigned int", with("port", [NSNumber numberWithUnsignedInt:4000000000u]), false},
      {"mtu as short", with("mtu", [NSNumber numberWithShort:900]), false},
      {"prefixLength as boolean", with("prefixLength", [NSNumber numberWithBool:YES]), false},
      {"extra value of other kind", with("extra", [NSNull null]), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    PacketTunnelProvider* p = [[PacketTunnelProvider alloc] init];
    Completion start;
    [p startTunnelWithOptions:c.options completionHandler:start.errorBlock().get()];
    const std::vector<std::string> messages = log.messages();
    ASSERT_FALSE(messages.empty());
    // Every value reaches the provider with its kind: the log shows it as the platform does.
    EXPECT_EQ(messages[0],
              "[startTunnel] called with options: " +
                  (c.options ? hosts::apple::toPlatformOptions(c.options)->description()
                             : std::string("nil")));
    if (c.missing) {
      ASSERT_EQ(start.count(), 1);
      NSError* error = start.error.get();
      ASSERT_NE(error, nil);
      EXPECT_TRUE([[error domain] isEqualToString:text("PacketTunnel")]);
      EXPECT_EQ([error code], 1);
      EXPECT_EQ([[error userInfo] count], 1u);
      EXPECT_TRUE([[[error userInfo] objectForKey:NSLocalizedDescriptionKey]
          isEqualToString:text("Missing options")]);
      EXPECT_EQ([[p fakeAppliedSettings] count], 0u);
    } else {
      EXPECT_EQ(start.count(), 0);
      EXPECT_EQ([[p fakeAppliedSettings] count], 1u);
    }
    // Releasing a provider whose settings are unanswered drops the start without calling it.
    [p release];
    EXPECT_EQ(start.count(), c.missing ? 1 : 0);
  }
}

TEST_F(AppleProviderTest, ValuesKeepTheirKind) {
  const std::uint8_t bytes[] = {0x03, 0x09};
  NSDictionary* options = [NSDictionary
      dictionaryWithObjectsAndKeys:text("fd00::2"), text("text"), signedNumber(-5), text("signed"),
                                   [NSNumber numberWithUnsignedLongLong:18446744073709551615ull],
                                   text("unsigned"), [NSNumber numberWithDouble:0.5],
                                   text("floating"), [NSData dataWithBytes:bytes length:2],
                                   text("bytes"), [NSNull null], text("other"), nil];
  const platform::NSDictionary expected{
      {"text", std::string("fd00::2")},
      {"signed", platform::NSNumber::fromInt64(-5)},
      {"unsigned", platform::NSNumber::fromUInt64(18446744073709551615ull)},
      {"floating", platform::NSNumber::fromDouble(0.5)},
      {"bytes", platform::NSData{0x03, 0x09}},
      {"other", platform::NSOpaque{hosts::apple::toPlatformString([[NSNull null] description])}}};
  const auto converted = hosts::apple::toPlatformOptions(options);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->entries(), expected.entries());
  EXPECT_FALSE(hosts::apple::toPlatformOptions(nil));
}

TEST_F(AppleProviderTest, SettingsErrorReachesTheCompletionAsTheSameObject) {
  Companion companion;
  Completion start;
  [provider startTunnelWithOptions:optionsFor(companion.port())
                 completionHandler:start.errorBlock().get()];
  NSDictionary* info = [NSDictionary dictionaryWithObject:text("settings refused")
                                                   forKey:NSLocalizedDescriptionKey];
  NSError* refused = [NSError errorWithDomain:text("NEVPNErrorDomain") code:22 userInfo:info];
  const NSUInteger references = [refused retainCount];
  log.clear();
  ASSERT_TRUE([provider fakeAnswerSettings:refused]);
  ASSERT_EQ(start.count(), 1);
  EXPECT_EQ(start.error.get(), refused);
  // The platform value that carried it has given its reference back.
  start.error = Retained<NSError*>();
  EXPECT_EQ([refused retainCount], references);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[startTunnel] setTunnelNetworkSettings ERROR: " +
                                      std::string([[refused description] UTF8String])}));
  EXPECT_EQ([flow() fakeOutstandingReads], 0u);
}

// The line carries the system's error as it describes itself, whatever its
// user information holds, not a text rebuilt from some of its fields.
TEST_F(AppleProviderTest, SettingsErrorIsLoggedWithItsOwnDescription) {
  NSError* underlying = [NSError errorWithDomain:text("NSPOSIXErrorDomain") code:1 userInfo:nil];
  NSDictionary* withUnderlying = [NSDictionary dictionaryWithObject:underlying
                                                             forKey:NSUnderlyingErrorKey];
  NSError* cases[] = {
      [NSError errorWithDomain:text("NEVPNErrorDomain") code:5 userInfo:nil],
      [NSError errorWithDomain:text("NEVPNErrorDomain") code:5 userInfo:withUnderlying],
  };
  for (NSError* refused : cases) {
    SCOPED_TRACE([[refused description] UTF8String]);
    Companion companion;
    Completion start;
    [provider startTunnelWithOptions:optionsFor(companion.port())
                   completionHandler:start.errorBlock().get()];
    log.clear();
    ASSERT_TRUE([provider fakeAnswerSettings:refused]);
    EXPECT_EQ(start.error.get(), refused);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[startTunnel] setTunnelNetworkSettings ERROR: " +
                                        std::string([[refused description] UTF8String])}));
  }
}

TEST_F(AppleProviderTest, ProviderErrorAfterTheSettingsIsAPacketTunnelError) {
  Completion start;
  [provider startTunnelWithOptions:optionsFor(70000) completionHandler:start.errorBlock().get()];
  ASSERT_TRUE([provider fakeAnswerSettings:nil]);
  ASSERT_EQ(start.count(), 1);
  NSError* error = start.error.get();
  ASSERT_NE(error, nil);
  EXPECT_TRUE([[error domain] isEqualToString:text("PacketTunnel")]);
  EXPECT_EQ([error code], 3);
  ASSERT_EQ([[error userInfo] count], 1u);
  EXPECT_TRUE([[[error userInfo] objectForKey:NSLocalizedDescriptionKey]
      hasPrefix:text("connect() failed: ")]);
}

TEST_F(AppleProviderTest, PacketsCrossBothWaysThenStopClosesTheSocket) {
  Companion companion;
  Completion start;
  startForwarding(companion, start);

  const std::uint8_t a[] = {0x60, 1, 2}, b[] = {0x60, 3};
  NSArray* packets = [NSArray arrayWithObjects:[NSData dataWithBytes:a length:sizeof a],
                                               [NSData dataWithBytes:b length:sizeof b], nil];
  NSArray* labels = [NSArray arrayWithObjects:signedNumber(30), signedNumber(30), nil];
  ASSERT_TRUE([flow() fakeDeliverPackets:packets protocols:labels]);
  Peer relay;
  for (const auto& expected :
       {platform::NSData(a, a + sizeof a), platform::NSData(b, b + sizeof b)}) {
    pollfd p{companion.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    platform::NSData buffer(100);
    const ssize_t n = ::recvfrom(companion.fd(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&relay.address), &relay.length);
    ASSERT_GT(n, 0);
    buffer.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(buffer, expected);
  }
  EXPECT_TRUE([flow() fakeWaitForOutstandingReads:1]);

  const std::uint8_t reply[] = {0x60, 9, 9, 9};
  ASSERT_EQ(::sendto(companion.fd(), reply, sizeof reply, 0,
                     reinterpret_cast<sockaddr*>(&relay.address), relay.length),
            static_cast<ssize_t>(sizeof reply));
  ASSERT_TRUE([flow() fakeWaitForWrittenPackets:1]);
  NSArray* written = [flow() fakeWrittenPackets];
  ASSERT_EQ([written count], 1u);
  EXPECT_TRUE([[written objectAtIndex:0] isEqualToData:[NSData dataWithBytes:reply
                                                                      length:sizeof reply]]);
  EXPECT_TRUE(
      [[flow() fakeWrittenProtocols] isEqualToArray:[NSArray arrayWithObject:signedNumber(30)]]);

  Completion stop;
  [provider stopTunnelWithReason:NEProviderStopReasonUserInitiated
               completionHandler:stop.voidBlock().get()];
  EXPECT_EQ(stop.count(), 1);
  // Once closed, the relay socket's port is free again.
  EXPECT_TRUE(eventually([&] {
    platform::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM, 0));
    return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&relay.address), relay.length) == 0;
  }));
  EXPECT_EQ(start.count(), 1);
}

// The lending read hands out the system's packet objects' own bytes, in order, an empty one
// included: nothing is copied per packet.
TEST_F(AppleProviderTest, LentPacketsAreTheSystemPacketsOwnBytes) {
  ProviderKeepingProbe* probe = [[ProviderKeepingProbe alloc] init];
  std::shared_ptr<platform::NEPacketTunnelFlow> lending = [probe cppProvider]->packetFlow();
  ASSERT_TRUE(lending);
  const std::uint8_t a[] = {0x60, 1, 2};
  NSData* first = [NSData dataWithBytes:a length:sizeof a];
  NSData* empty = [NSData data];
  std::vector<platform::PacketBytes> lent;
  int calls = 0;
  lending->readPacketBytesWithCompletionHandler(
      [&](std::span<const platform::PacketBytes> packets) {
        ++calls;
        lent.assign(packets.begin(), packets.end());
      });
  NSArray* labels = [NSArray arrayWithObjects:signedNumber(30), signedNumber(30), nil];
  NSArray* packets = [NSArray arrayWithObjects:first, empty, nil];
  ASSERT_TRUE([[probe packetFlow] fakeDeliverPackets:packets protocols:labels]);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(lent.size(), 2u);
  EXPECT_EQ(static_cast<const void*>(lent[0].data()), [first bytes]);
  EXPECT_EQ(lent[0].size(), sizeof a);
  EXPECT_EQ(lent[1].size(), 0u);
  lending.reset();
  [probe release];
}

// The host's own failures are in the host's own domain, never a system one, and ask nothing of
// the system: the host refers to its object weakly, so once the object is gone a start that still
// reaches the C++ provider fails; so does one of a provider no host was attached to.
TEST_F(AppleProviderTest, HostFailuresAreInTheHostsDomain) {
  ProviderKeepingProbe* probe = [[ProviderKeepingProbe alloc] init];
  const struct {
    const char* name;
    std::shared_ptr<tunnel::PacketTunnelProvider> provider;
    std::int64_t code;
    const char* description;
  } cases[] = {
      {"object gone", [probe cppProvider], 1, "The provider is gone"},
      {"no host", std::make_shared<tunnel::PacketTunnelProvider>(), 2,
       "No host is attached to the provider"},
  };
  [probe release];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    platform::NSErrorRef error;
    c.provider->startTunnelWithOptions(testing_support::optionsFor(5555),
                                       [&](platform::NSErrorRef e) {
                                         ++calls;
                                         error = std::move(e);
                                       });
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "PacketTunnelHost");
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->localizedDescription(), c.description);
    EXPECT_FALSE(error->native());
    // The system-side error a start's completion would be given keeps that domain.
    Retained<NSError*> system = hosts::apple::toNSError(error);
    EXPECT_TRUE([[system.get() domain] isEqualToString:text("PacketTunnelHost")]);
    EXPECT_EQ([system.get() code], c.code);
  }
}

// Completions the provider calls are called once; the one it never calls is released unused.
// Each block holds a copy of a token, so a block kept for ever shows in the token's count.
TEST_F(AppleProviderTest, OtherEntryPointsCompleteAsTheProviderDoes) {
  auto token = std::make_shared<int>(0);
  Completion sleep, stop, message;
  {
    Completion* sleepRecord = &sleep;
    Completion* stopRecord = &stop;
    Completion* messageRecord = &message;
    [provider sleepWithCompletionHandler:^{
      (void)token;
      sleepRecord->record(nil);
    }];
    [provider wake];
    const std::uint8_t bytes[] = {1, 2, 3};
    [provider handleAppMessage:[NSData dataWithBytes:bytes length:sizeof bytes]
             completionHandler:^(NSData*) {
               (void)token;
               messageRecord->record(nil);
             }];
    [provider handleAppMessage:[NSData data] completionHandler:nil];
    [provider stopTunnelWithReason:NEProviderStopReasonNone
                 completionHandler:^{
                   (void)token;
                   stopRecord->record(nil);
                 }];
  }
  EXPECT_EQ(sleep.count(), 1);
  EXPECT_EQ(message.count(), 0);
  EXPECT_EQ(stop.count(), 1);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[stopTunnel] reason=0"});
}

}  // namespace
