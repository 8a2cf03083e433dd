// Test controls of the in-process NetworkExtension fakes: the test answers settings requests and
// packet reads, and sees what was applied and written.
#pragma once

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <chrono>
#include <string>
#include <vector>

namespace fake_ne {

// Fake objects (providers, flows, settings objects) alive now.
long liveObjects();

// Settings-object calls in the order they were made: "tunnel fd00::2", "ipv6", "route",
// "route gateway", "includedRoutes", "setIPv6Settings", "setMTU".
std::vector<std::string> settingsCalls();
void clearSettingsCalls();

}  // namespace fake_ne

NS_ASSUME_NONNULL_BEGIN

@interface NETunnelProvider (Fake)
// Every settings object the provider asked to apply, in order.
- (NSArray*)fakeAppliedSettings;
- (NSUInteger)fakePendingSettings;
// Answers the oldest unanswered request with this error (nil: applied); NO when none is waiting.
- (BOOL)fakeAnswerSettings:(nullable NSError*)error;
@end

@interface NEPacketTunnelFlow (Fake)
// Answers the oldest outstanding read with this batch; NO when none is outstanding.
- (BOOL)fakeDeliverPackets:(NSArray<NSData*>*)packets protocols:(NSArray<NSNumber*>*)protocols;
- (BOOL)fakeWaitForOutstandingReads:(NSUInteger)count;
- (BOOL)fakeWaitForWrittenPackets:(NSUInteger)count;
- (NSUInteger)fakeOutstandingReads;
- (NSArray<NSData*>*)fakeWrittenPackets;
- (NSArray<NSNumber*>*)fakeWrittenProtocols;
@end

NS_ASSUME_NONNULL_END
