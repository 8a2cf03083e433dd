#import "FakeSystem.h"

#import <SystemExtensions/SystemExtensions.h>

#include <Block.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>

NSString* const NEVPNStatusDidChangeNotification = @"NEVPNStatusDidChangeNotification";
NSString* const OSSystemExtensionErrorDomain = @"OSSystemExtensionErrorDomain";

namespace {

fake_app::Script script;
std::vector<std::string> recorded;
NSMutableArray* saved = nil;  // the managers "in preferences"
NSDictionary* lastOptions = nil;
double nextDelay = 0;

NSString* ns(const std::string& text) {
  return [NSString stringWithUTF8String:text.c_str()];
}

std::string str(NSString* text) {
  return text ? std::string([text UTF8String]) : std::string("(nil)");
}

NSError* makeError(const fake_app::Error& e) {
  return [NSError errorWithDomain:ns(e.domain)
                             code:e.code
                         userInfo:[NSDictionary dictionaryWithObject:ns(e.text)
                                                              forKey:NSLocalizedDescriptionKey]];
}

}  // namespace

// Runs a function later on the run loop of the thread that scheduled it, as the system answers.
@interface FakeLater : NSObject {
 @public
  std::function<void()> function;
}
- (void)fire;
@end

@implementation FakeLater
- (void)fire {
  function();
}
@end

// Runs a function once on a thread of its own.
@interface FakeElsewhere : NSObject {
 @public
  std::function<void()> function;
}
- (void)run:(id)unused;
@end

@implementation FakeElsewhere
- (void)run:(id)unused {
  (void)unused;
  @autoreleasepool {
    function();
  }
}
@end

namespace {

void later(std::function<void()> function) {
  FakeLater* call = [[FakeLater alloc] init];
  call->function = std::move(function);
  // Spaced apart so that each arrives in its own turn of the run loop, in order.
  nextDelay += 0.002;
  [call performSelector:@selector(fire) withObject:nil afterDelay:nextDelay];
  [call release];
}

}  // namespace

namespace fake_app {

std::atomic<bool> statusReadOffMain{false};

void reset(const Script& s) {
  script = s;
  statusReadOffMain = false;
  recorded.clear();
  nextDelay = 0;
  [lastOptions release];
  lastOptions = nil;
  [saved release];
  saved = [[NSMutableArray alloc] init];
  for (const std::string& provider : s.saved) {
    NETunnelProviderManager* manager = [[NETunnelProviderManager alloc] init];
    NETunnelProviderProtocol* protocol = [[NETunnelProviderProtocol alloc] init];
    [protocol setProviderBundleIdentifier:ns(provider)];
    [manager setProtocolConfiguration:protocol];
    [manager setEnabled:s.enabled ? YES : NO];
    [saved addObject:manager];
    [protocol release];
    [manager release];
  }
}

std::vector<std::string> calls() {
  return recorded;
}

NSDictionary* startedOptions() {
  return lastOptions;
}

std::size_t savedCount() {
  return [saved count];
}

bool statusReadOffMainThread() {
  return statusReadOffMain;
}

}  // namespace fake_app

@interface NEVPNConnection (FakeStatus)
- (void)fakeGoThrough:(const std::vector<NEVPNStatus>&)statuses;
- (void)fakeGoThrough:(const std::vector<NEVPNStatus>&)statuses after:(double)delay;
@end

@interface NEVPNManager (FakeAnswer)
- (void)fakeAnswer:(void (^)(NSError*))handler error:(NSError*)error;
- (void)fakeAnswer:(void (^)(NSError*))handler error:(NSError*)error after:(double)delay;
@end

// Storage of the fake managers and connections.
@interface FakeManagerState : NSObject {
 @public
  NSString* description;
  BOOL enabled;
  NEVPNProtocol* protocol;
  NETunnelProviderSession* connection;
}
@end

@implementation FakeManagerState
- (void)dealloc {
  [description release];
  [protocol release];
  [connection release];
  [super dealloc];
}
@end

@interface FakeConnectionState : NSObject {
 @public
  NEVPNStatus status;
}
@end

@implementation FakeConnectionState
@end

@implementation NEVPNProtocol
- (void)dealloc {
  [serverAddress_ release];
  [super dealloc];
}
- (NSString*)serverAddress {
  return serverAddress_;
}
- (void)setServerAddress:(NSString*)address {
  NSString* copied = [address copy];
  [serverAddress_ release];
  serverAddress_ = copied;
}
@end

@implementation NETunnelProviderProtocol
- (void)dealloc {
  [providerBundleIdentifier_ release];
  [super dealloc];
}
- (NSString*)providerBundleIdentifier {
  return providerBundleIdentifier_;
}
- (void)setProviderBundleIdentifier:(NSString*)identifier {
  NSString* copied = [identifier copy];
  [providerBundleIdentifier_ release];
  providerBundleIdentifier_ = copied;
}
@end

@implementation NEVPNConnection
- (instancetype)init {
  self = [super init];
  if (self) {
    FakeConnectionState* state = [[FakeConnectionState alloc] init];
    state->status = script.status;
    fakeState_ = state;
  }
  return self;
}
- (void)dealloc {
  [fakeState_ release];
  [super dealloc];
}
- (NEVPNStatus)status {
  if (![NSThread isMainThread]) fake_app::statusReadOffMain = true;
  return ((FakeConnectionState*)fakeState_)->status;
}
// Goes through the statuses one notification each, later.
- (void)fakeGoThrough:(const std::vector<NEVPNStatus>&)statuses {
  [self fakeGoThrough:statuses after:0];
}
// ... the first `delay` seconds from now, when given (apart from every other answer).
- (void)fakeGoThrough:(const std::vector<NEVPNStatus>&)statuses after:(double)delay {
  if (statuses.empty()) return;
  NEVPNConnection* connection = [self retain];
  // Set before the post, so a status read off the notification is the new one.
  const auto post = [connection](NEVPNStatus status) {
    ((FakeConnectionState*)connection->fakeState_)->status = status;
    [[NSNotificationCenter defaultCenter] postNotificationName:NEVPNStatusDidChangeNotification
                                                        object:connection];
  };
  if (script.notifyFromThread) {
    // One thread posts them all, in order.
    later([connection, statuses, post] {
      FakeElsewhere* call = [[FakeElsewhere alloc] init];
      call->function = [connection, statuses, post] {
        for (const NEVPNStatus status : statuses) {
          post(status);
          usleep(2000);
        }
        [connection release];
      };
      [NSThread detachNewThreadSelector:@selector(run:) toTarget:call withObject:nil];
      [call release];
    });
    return;
  }
  double at = delay;
  for (const NEVPNStatus status : statuses) {
    if (delay > 0) {
      FakeLater* call = [[FakeLater alloc] init];
      call->function = [post, status] { post(status); };
      [call performSelector:@selector(fire) withObject:nil afterDelay:at];
      [call release];
      at += 0.002;
    } else {
      later([post, status] { post(status); });
    }
  }
  if (delay > 0) {
    FakeLater* call = [[FakeLater alloc] init];
    call->function = [connection] { [connection release]; };
    [call performSelector:@selector(fire) withObject:nil afterDelay:at];
    [call release];
  } else {
    later([connection] { [connection release]; });
  }
}
- (BOOL)startVPNTunnelWithOptions:(NSDictionary*)options andReturnError:(NSError**)error {
  (void)options;
  (void)error;
  recorded.push_back("startVPNTunnel");
  return NO;
}
- (void)stopVPNTunnel {
  recorded.push_back("stopVPNTunnel");
}
- (void)fetchLastDisconnectErrorWithCompletionHandler:(void (^)(NSError*))handler {
  recorded.push_back("fetchLastDisconnectError");
  NSError* error =
      script.lastDisconnectError ? [makeError(*script.lastDisconnectError) retain] : nil;
  void (^copied)(NSError*) = Block_copy(handler);
  // On a thread of its own: the system does not say on which queue this one answers.
  later([copied, error] {
    FakeElsewhere* call = [[FakeElsewhere alloc] init];
    call->function = [copied, error] {
      copied(error);
      Block_release(copied);
      [error release];
    };
    [NSThread detachNewThreadSelector:@selector(run:) toTarget:call withObject:nil];
    [call release];
  });
}
@end

@implementation NETunnelProviderSession
- (BOOL)startTunnelWithOptions:(NSDictionary*)options andReturnError:(NSError**)error {
  std::string text = "startTunnel";
  for (NSString* key in [[options allKeys] sortedArrayUsingSelector:@selector(compare:)]) {
    text += " " + str(key) + "=" + str([[options objectForKey:key] description]);
  }
  recorded.push_back(text);
  [lastOptions release];
  lastOptions = [options copy];
  if (script.startRefusal) {
    if (error) *error = makeError(*script.startRefusal);
    return NO;
  }
  [self fakeGoThrough:script.afterStart];
  return YES;
}
- (void)stopTunnel {
  recorded.push_back("stopTunnel");
  [self fakeGoThrough:script.afterStop];
}
@end

@implementation NEVPNManager
- (instancetype)init {
  self = [super init];
  if (self) {
    FakeManagerState* state = [[FakeManagerState alloc] init];
    state->connection = [[NETunnelProviderSession alloc] init];
    fakeState_ = state;
  }
  return self;
}
- (void)dealloc {
  [fakeState_ release];
  [super dealloc];
}
- (FakeManagerState*)fakeState {
  return (FakeManagerState*)fakeState_;
}
- (NSString*)localizedDescription {
  return [self fakeState]->description;
}
- (void)setLocalizedDescription:(NSString*)text {
  NSString* copied = [text copy];
  [[self fakeState]->description release];
  [self fakeState]->description = copied;
}
- (BOOL)isEnabled {
  return [self fakeState]->enabled;
}
- (void)setEnabled:(BOOL)enabled {
  [self fakeState]->enabled = enabled;
}
- (NEVPNProtocol*)protocolConfiguration {
  return [self fakeState]->protocol;
}
- (void)setProtocolConfiguration:(NEVPNProtocol*)protocol {
  [protocol retain];
  [[self fakeState]->protocol release];
  [self fakeState]->protocol = protocol;
}
- (NEVPNConnection*)connection {
  return [self fakeState]->connection;
}
- (void)fakeAnswer:(void (^)(NSError*))handler error:(NSError*)error {
  [self fakeAnswer:handler error:error after:0];
}
- (void)fakeAnswer:(void (^)(NSError*))handler error:(NSError*)error after:(double)delay {
  if (!script.answerPreferences) return;
  void (^copied)(NSError*) = nullptr;
  if (handler) copied = Block_copy(handler);
  NSError* kept = [error retain];
  std::function<void()> answer = [copied, kept] {
    if (copied) {
      copied(kept);
      Block_release(copied);
    }
    [kept release];
  };
  if (delay <= 0) {
    later(std::move(answer));
    return;
  }
  FakeLater* call = [[FakeLater alloc] init];
  call->function = std::move(answer);
  [call performSelector:@selector(fire) withObject:nil afterDelay:delay];
  [call release];
}
- (void)loadFromPreferencesWithCompletionHandler:(void (^)(NSError*))handler {
  recorded.push_back("load");
  [self fakeAnswer:handler error:nil];
}
- (void)saveToPreferencesWithCompletionHandler:(void (^)(NSError*))handler {
  NEVPNProtocol* protocol = [self protocolConfiguration];
  NSString* provider = [protocol isKindOfClass:[NETunnelProviderProtocol class]]
                           ? [(NETunnelProviderProtocol*)protocol providerBundleIdentifier]
                           : nil;
  recorded.push_back("save \"" + str([self localizedDescription]) +
                     "\" enabled=" + ([self isEnabled] ? "1" : "0") + " provider=" + str(provider) +
                     " server=" + str([protocol serverAddress]));
  NSError* error = script.saveError ? makeError(*script.saveError) : nil;
  if (error == nil && script.answerPreferences && ![saved containsObject:self]) {
    [saved addObject:self];
  }
  [self fakeAnswer:handler error:error after:script.saveDelay];
}
- (void)removeFromPreferencesWithCompletionHandler:(void (^)(NSError*))handler {
  recorded.push_back("remove");
  [saved removeObject:self];
  [self fakeAnswer:handler error:nil];
}
@end

@implementation NETunnelProviderManager
+ (void)loadAllFromPreferencesWithCompletionHandler:(void (^)(NSArray<NETunnelProviderManager*>*,
                                                              NSError*))handler {
  recorded.push_back("loadAll");
  if (!script.answerPreferences) return;
  // The system answers nil, not an empty array, when nothing is saved.
  NSArray* all = [saved count] ? [[NSArray alloc] initWithArray:saved] : nil;
  void (^copied)(NSArray<NETunnelProviderManager*>*, NSError*) = Block_copy(handler);
  later([copied, all] {
    copied(all, nil);
    Block_release(copied);
    [all release];
  });
  for (NEVPNManager* manager in saved) {
    [[manager connection] fakeGoThrough:script.afterLoadAll after:script.afterLoadAllDelay];
  }
}
@end

// The main queue as a value the fakes can recognise.
static struct dispatch_queue_s* const kMainQueue = reinterpret_cast<dispatch_queue_s*>(0x1);

extern "C" dispatch_queue_t dispatch_get_main_queue(void) {
  return kMainQueue;
}

@implementation OSSystemExtensionProperties
@end

@implementation OSSystemExtensionRequest
+ (instancetype)fakeRequest:(NSString*)identifier
                 activation:(BOOL)activation
                      queue:(dispatch_queue_t)queue {
  recorded.push_back(std::string(activation ? "activate " : "deactivate ") + str(identifier) +
                     (queue == kMainQueue ? " on the main queue" : " on another queue"));
  OSSystemExtensionRequest* request = [[[self alloc] init] autorelease];
  request->identifier_ = [identifier copy];
  request->activation_ = activation;
  return request;
}
+ (instancetype)activationRequestForExtension:(NSString*)identifier queue:(dispatch_queue_t)queue {
  return [self fakeRequest:identifier activation:YES queue:queue];
}
+ (instancetype)deactivationRequestForExtension:(NSString*)identifier
                                          queue:(dispatch_queue_t)queue {
  return [self fakeRequest:identifier activation:NO queue:queue];
}
- (void)dealloc {
  [identifier_ release];
  [super dealloc];
}
- (NSString*)identifier {
  return identifier_;
}
- (id<OSSystemExtensionRequestDelegate>)delegate {
  return delegate_;
}
- (void)setDelegate:(id<OSSystemExtensionRequestDelegate>)delegate {
  delegate_ = delegate;
}
@end

@implementation OSSystemExtensionManager
+ (instancetype)sharedManager {
  static OSSystemExtensionManager* shared = [[OSSystemExtensionManager alloc] init];
  return shared;
}
- (void)submitRequest:(OSSystemExtensionRequest*)request {
  recorded.push_back("submit");
  OSSystemExtensionRequest* kept = [request retain];
  for (const fake_app::ExtensionEvent event : script.extensionEvents) {
    later([kept, event] {
      id<OSSystemExtensionRequestDelegate> delegate = [kept delegate];
      if (delegate == nil) return;
      OSSystemExtensionProperties* properties =
          [[[OSSystemExtensionProperties alloc] init] autorelease];
      switch (event) {
        case fake_app::ExtensionEvent::NeedsApproval:
          [delegate requestNeedsUserApproval:kept];
          break;
        case fake_app::ExtensionEvent::Replace:
          recorded.push_back("replacement answered " +
                             std::to_string(static_cast<long>([delegate request:kept
                                                    actionForReplacingExtension:properties
                                                                  withExtension:properties])));
          break;
        case fake_app::ExtensionEvent::Completed:
          [delegate request:kept didFinishWithResult:OSSystemExtensionRequestCompleted];
          break;
        case fake_app::ExtensionEvent::AfterReboot:
          [delegate request:kept
              didFinishWithResult:OSSystemExtensionRequestWillCompleteAfterReboot];
          break;
        case fake_app::ExtensionEvent::Failed:
          [delegate request:kept didFailWithError:makeError(script.extensionError)];
          break;
      }
    });
  }
  later([kept] { [kept release]; });
}
@end
