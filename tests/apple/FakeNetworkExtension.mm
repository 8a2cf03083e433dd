#import "FakeNetworkExtension.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#import "hosts/apple/Bridge.h"
#import "hosts/apple/ObjCHolders.h"

using hosts::apple::CopiedBlock;

namespace {

std::atomic<long> live{0};
std::mutex callsMutex;
std::vector<std::string> calls;

void record(std::string call) {
  std::lock_guard lock(callsMutex);
  calls.push_back(std::move(call));
}

using ReadBlock = void (^)(NSArray<NSData*>*, NSArray<NSNumber*>*);
using ErrorBlock = void (^)(NSError*);
constexpr auto kWait = std::chrono::seconds(5);

}  // namespace

namespace fake_ne {

long liveObjects() {
  return live.load();
}

std::vector<std::string> settingsCalls() {
  std::lock_guard lock(callsMutex);
  return calls;
}

void clearSettingsCalls() {
  std::lock_guard lock(callsMutex);
  calls.clear();
}

}  // namespace fake_ne

// Root of the state helpers: allocation and deallocation keep the live count.
@interface FakeCounted : NSObject
@end

@implementation FakeCounted
+ (id)allocWithZone:(NSZone*)zone {
  ++live;
  return [super allocWithZone:zone];
}
- (void)dealloc {
  --live;
  [super dealloc];
}
@end

// State with C++ members lives in these helpers, whose interfaces are private to this file.
@interface FakeFlowState : FakeCounted {
 @public
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CopiedBlock<ReadBlock>> reads;
  NSMutableArray* packets;
  NSMutableArray* protocols;
}
@end

@implementation FakeFlowState
- (instancetype)init {
  self = [super init];
  if (self) {
    packets = [[NSMutableArray alloc] init];
    protocols = [[NSMutableArray alloc] init];
  }
  return self;
}
- (void)dealloc {
  [packets release];
  [protocols release];
  [super dealloc];
}
@end

@interface FakeProviderState : FakeCounted {
 @public
  std::mutex mutex;
  std::deque<CopiedBlock<ErrorBlock>> pending;
  NSMutableArray* applied;
}
@end

@implementation FakeProviderState
- (instancetype)init {
  self = [super init];
  if (self) applied = [[NSMutableArray alloc] init];
  return self;
}
- (void)dealloc {
  [applied release];
  [super dealloc];
}
@end

// The declared classes derive from NSObject itself, so FakeCounted cannot be their root: each
// counts its allocations here and its deallocations in its own dealloc.
#define FAKE_COUNTED                   \
  +(id)allocWithZone : (NSZone*)zone { \
    ++live;                            \
    return [super allocWithZone:zone]; \
  }

@implementation NEIPv6Route
FAKE_COUNTED
- (instancetype)initWithDestinationAddress:(NSString*)address
                       networkPrefixLength:(NSNumber*)networkPrefixLength {
  self = [super init];
  if (self) {
    destinationAddress_ = [address copy];
    destinationNetworkPrefixLength_ = [networkPrefixLength copy];
    record("route");
  }
  return self;
}
- (void)dealloc {
  [destinationAddress_ release];
  [destinationNetworkPrefixLength_ release];
  [gatewayAddress_ release];
  --live;
  [super dealloc];
}
- (NSString*)destinationAddress {
  return destinationAddress_;
}
- (NSNumber*)destinationNetworkPrefixLength {
  return destinationNetworkPrefixLength_;
}
- (NSString*)gatewayAddress {
  return gatewayAddress_;
}
- (void)setGatewayAddress:(NSString*)gatewayAddress {
  NSString* old = gatewayAddress_;
  gatewayAddress_ = [gatewayAddress copy];
  [old release];
  record("route gateway");
}
@end

@implementation NEIPv6Settings
FAKE_COUNTED
- (instancetype)initWithAddresses:(NSArray*)addresses networkPrefixLengths:(NSArray*)lengths {
  self = [super init];
  if (self) {
    addresses_ = [addresses copy];
    networkPrefixLengths_ = [lengths copy];
    record("ipv6");
  }
  return self;
}
- (void)dealloc {
  [addresses_ release];
  [networkPrefixLengths_ release];
  [includedRoutes_ release];
  --live;
  [super dealloc];
}
- (NSArray*)addresses {
  return addresses_;
}
- (NSArray*)networkPrefixLengths {
  return networkPrefixLengths_;
}
- (NSArray*)includedRoutes {
  return includedRoutes_;
}
- (void)setIncludedRoutes:(NSArray*)routes {
  NSArray* old = includedRoutes_;
  includedRoutes_ = [routes copy];
  [old release];
  record("includedRoutes");
}
@end

@implementation NETunnelNetworkSettings
FAKE_COUNTED
- (instancetype)initWithTunnelRemoteAddress:(NSString*)address {
  self = [super init];
  if (self) {
    tunnelRemoteAddress_ = [address copy];
    record("tunnel " + hosts::apple::toPlatformString(address));
  }
  return self;
}
- (void)dealloc {
  [tunnelRemoteAddress_ release];
  --live;
  [super dealloc];
}
- (NSString*)tunnelRemoteAddress {
  return tunnelRemoteAddress_;
}
@end

@implementation NEPacketTunnelNetworkSettings
- (void)dealloc {
  [IPv6Settings_ release];
  [MTU_ release];
  [super dealloc];
}
- (NEIPv6Settings*)IPv6Settings {
  return IPv6Settings_;
}
// Kept, not copied: the fake settings classes are never changed after they are applied.
- (void)setIPv6Settings:(NEIPv6Settings*)settings {
  NEIPv6Settings* old = IPv6Settings_;
  IPv6Settings_ = [settings retain];
  [old release];
  record("setIPv6Settings");
}
- (NSNumber*)MTU {
  return MTU_;
}
- (void)setMTU:(NSNumber*)mtu {
  NSNumber* old = MTU_;
  MTU_ = [mtu copy];
  [old release];
  record("setMTU");
}
@end

@implementation NEPacketTunnelFlow
FAKE_COUNTED
- (instancetype)init {
  self = [super init];
  if (self) fakeState_ = [[FakeFlowState alloc] init];
  return self;
}
- (void)dealloc {
  [fakeState_ release];
  --live;
  [super dealloc];
}
- (FakeFlowState*)state {
  return static_cast<FakeFlowState*>(fakeState_);
}
- (void)readPacketsWithCompletionHandler:(void (^)(NSArray<NSData*>*,
                                                   NSArray<NSNumber*>*))completionHandler {
  FakeFlowState* state = [self state];
  std::lock_guard lock(state->mutex);
  state->reads.emplace_back(completionHandler);
  state->changed.notify_all();
}
- (BOOL)writePackets:(NSArray*)packets withProtocols:(NSArray*)protocols {
  FakeFlowState* state = [self state];
  std::lock_guard lock(state->mutex);
  [state->packets addObjectsFromArray:packets];
  [state->protocols addObjectsFromArray:protocols];
  state->changed.notify_all();
  return YES;
}
- (BOOL)fakeDeliverPackets:(NSArray*)packets protocols:(NSArray*)protocols {
  FakeFlowState* state = [self state];
  CopiedBlock<ReadBlock> read;
  {
    std::lock_guard lock(state->mutex);
    if (state->reads.empty()) return NO;
    read = std::move(state->reads.front());
    state->reads.pop_front();
  }
  read.get()(packets, protocols);
  return YES;
}
- (BOOL)fakeWaitForOutstandingReads:(NSUInteger)count {
  FakeFlowState* state = [self state];
  std::unique_lock lock(state->mutex);
  return state->changed.wait_for(lock, kWait, [&] { return state->reads.size() >= count; });
}
- (BOOL)fakeWaitForWrittenPackets:(NSUInteger)count {
  FakeFlowState* state = [self state];
  std::unique_lock lock(state->mutex);
  return state->changed.wait_for(lock, kWait, [&] { return [state->packets count] >= count; });
}
- (NSUInteger)fakeOutstandingReads {
  FakeFlowState* state = [self state];
  std::lock_guard lock(state->mutex);
  return state->reads.size();
}
- (NSArray*)fakeWrittenPackets {
  FakeFlowState* state = [self state];
  std::lock_guard lock(state->mutex);
  return [[state->packets copy] autorelease];
}
- (NSArray*)fakeWrittenProtocols {
  FakeFlowState* state = [self state];
  std::lock_guard lock(state->mutex);
  return [[state->protocols copy] autorelease];
}
@end

@implementation NEProvider
FAKE_COUNTED
- (void)dealloc {
  --live;
  [super dealloc];
}
- (void)sleepWithCompletionHandler:(void (^)(void))completionHandler {
  completionHandler();
}
- (void)wake {
}
@end

@implementation NETunnelProvider
- (instancetype)init {
  self = [super init];
  if (self) fakeState_ = [[FakeProviderState alloc] init];
  return self;
}
- (void)dealloc {
  [fakeState_ release];
  [super dealloc];
}
- (FakeProviderState*)state {
  return static_cast<FakeProviderState*>(fakeState_);
}
- (void)handleAppMessage:(NSData*)messageData
       completionHandler:(void (^)(NSData*))completionHandler {
  (void)messageData;
  if (completionHandler) completionHandler(nil);
}
- (void)setTunnelNetworkSettings:(NETunnelNetworkSettings*)settings
               completionHandler:(void (^)(NSError*))completionHandler {
  FakeProviderState* state = [self state];
  std::lock_guard lock(state->mutex);
  if (settings) [state->applied addObject:settings];
  state->pending.emplace_back(completionHandler);
}
- (NSArray*)fakeAppliedSettings {
  FakeProviderState* state = [self state];
  std::lock_guard lock(state->mutex);
  return [[state->applied copy] autorelease];
}
- (NSUInteger)fakePendingSettings {
  FakeProviderState* state = [self state];
  std::lock_guard lock(state->mutex);
  return state->pending.size();
}
- (BOOL)fakeAnswerSettings:(NSError*)error {
  FakeProviderState* state = [self state];
  CopiedBlock<ErrorBlock> completion;
  {
    std::lock_guard lock(state->mutex);
    if (state->pending.empty()) return NO;
    completion = std::move(state->pending.front());
    state->pending.pop_front();
  }
  if (completion) completion.get()(error);
  return YES;
}
@end

@implementation NEPacketTunnelProvider
- (instancetype)init {
  self = [super init];
  if (self) packetFlow_ = [[NEPacketTunnelFlow alloc] init];
  return self;
}
- (void)dealloc {
  [packetFlow_ release];
  [super dealloc];
}
- (NEPacketTunnelFlow*)packetFlow {
  return packetFlow_;
}
- (void)startTunnelWithOptions:(NSDictionary*)options
             completionHandler:(void (^)(NSError*))completionHandler {
  (void)options;
  completionHandler(nil);
}
- (void)stopTunnelWithReason:(NEProviderStopReason)reason
           completionHandler:(void (^)(void))completionHandler {
  (void)reason;
  completionHandler();
}
@end
