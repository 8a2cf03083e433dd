#import "AppCommands.h"

#import <SystemExtensions/SystemExtensions.h>

#include <Block.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>

namespace {

NSString* ns(const std::string& text) {
  return [[[NSString alloc] initWithBytes:text.data()
                                   length:text.size()
                                 encoding:NSUTF8StringEncoding] autorelease];
}

std::string str(NSString* text) {
  const char* utf8 = text ? [text UTF8String] : nullptr;
  return utf8 ? std::string(utf8) : std::string();
}

std::string describe(NSError* error) {
  if (error == nil) return "no error given";
  return str([error domain]) + " " + std::to_string(static_cast<long long>([error code])) + ": " +
         str([error localizedDescription]);
}

}  // namespace

// Keeps the run loop waiting until the deadline: a run loop with no source returns at once.
@interface AppWakeTarget : NSObject
- (void)wake:(NSTimer*)timer;
@end

@implementation AppWakeTarget
- (void)wake:(NSTimer*)timer {
  (void)timer;
}
@end

// Runs a block once on the main thread, from the main run loop.
@interface AppMainThreadCall : NSObject {
 @public
  void (^work)(void);
}
- (void)run;
@end

@implementation AppMainThreadCall
- (void)dealloc {
  if (work) Block_release(work);
  [super dealloc];
}
- (void)run {
  work();
}
@end

namespace {

// Later, on the main thread, whichever thread asks; the main run loop (a command's wait or the
// window's application) runs it.
void onMainThread(void (^work)(void)) {
  AppMainThreadCall* call = [[AppMainThreadCall alloc] init];
  call->work = Block_copy(work);
  [call performSelectorOnMainThread:@selector(run) withObject:nil waitUntilDone:NO];
  [call release];
}

}  // namespace

// Calls its function with the connection's status on each change.
@interface AppStatusWatcher : NSObject {
 @public
  std::function<void(NEVPNStatus)> changed;
}
- (void)statusChanged:(NSNotification*)note;
@end

@implementation AppStatusWatcher
// Apple does not say which thread posts the notification: the status is read and handed over
// on the main thread, where the command's wait reads what `changed` sets. By then the wait may
// be over and `changed` cleared.
- (void)statusChanged:(NSNotification*)note {
  NEVPNConnection* connection = [[note object] retain];
  AppStatusWatcher* watcher = [self retain];
  onMainThread(^{
    if (watcher->changed) watcher->changed([connection status]);
    [connection release];
    [watcher release];
  });
}
@end

// The outcome of one system-extension request.
@interface AppExtensionDelegate : NSObject <OSSystemExtensionRequestDelegate> {
 @public
  std::ostream* out;
  bool done;
  bool failed;
  bool afterReboot;
  NSError* error;
}
@end

@implementation AppExtensionDelegate
- (void)dealloc {
  [error release];
  [super dealloc];
}
- (OSSystemExtensionReplacementAction)request:(OSSystemExtensionRequest*)request
                  actionForReplacingExtension:(OSSystemExtensionProperties*)existing
                                withExtension:(OSSystemExtensionProperties*)ext {
  (void)request;
  (void)existing;
  (void)ext;
  *out << "replacing the installed extension\n" << std::flush;
  return OSSystemExtensionReplacementActionReplace;
}
- (void)requestNeedsUserApproval:(OSSystemExtensionRequest*)request {
  (void)request;
  *out << "waiting for approval in System Settings\n" << std::flush;
}
- (void)request:(OSSystemExtensionRequest*)request
    didFinishWithResult:(OSSystemExtensionRequestResult)result {
  (void)request;
  done = true;
  afterReboot = result == OSSystemExtensionRequestWillCompleteAfterReboot;
}
- (void)request:(OSSystemExtensionRequest*)request didFailWithError:(NSError*)e {
  (void)request;
  done = true;
  failed = true;
  [error release];
  error = [e retain];
}
@end

namespace app {

namespace {

// Runs the main run loop until done() or the bound; false on timeout.
bool runUntil(const std::function<bool()>& done, double seconds) {
  NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:seconds];
  AppWakeTarget* target = [[AppWakeTarget alloc] init];
  // Owned here rather than autoreleased: the run loop lets go of a timer once it has fired.
  NSTimer* timer = [[NSTimer alloc] initWithFireDate:deadline
                                            interval:0
                                              target:target
                                            selector:@selector(wake:)
                                            userInfo:nil
                                             repeats:NO];
  [[NSRunLoop currentRunLoop] addTimer:timer forMode:NSDefaultRunLoopMode];
  bool finished = done();
  while (!finished && [deadline timeIntervalSinceNow] > 0) {
    @autoreleasepool {
      // In slices: a run returns early only for an input source, and an answer may come from a
      // timer or the main queue instead, depending on the system.
      NSDate* slice = [NSDate dateWithTimeIntervalSinceNow:0.05];
      [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                               beforeDate:[slice earlierDate:deadline]];
    }
    finished = done();
  }
  [timer invalidate];
  [timer release];
  [target release];
  return finished;
}

// What a completion handler reported; shared with the block, which may outlive a timed-out wait.
struct Answer {
  bool done = false;
  NSError* error = nil;
  NSArray* managers = nil;
  ~Answer() {
    [error release];
    [managers release];
  }
};

using ErrorAnswer = void (^)(NSError*);

class Command {
 public:
  Command(const Settings& settings, std::ostream& out, std::ostream& err)
      : settings_(settings), out_(out), err_(err) {}

  // Every saved configuration; false (after a message) on an error or timeout.
  bool loadAll(NSArray** managers, int* exitCode) {
    auto answer = std::make_shared<Answer>();
    std::shared_ptr<Answer> kept = answer;
    [NETunnelProviderManager
        loadAllFromPreferencesWithCompletionHandler:^(NSArray* all, NSError* error) {
          kept->managers = [all retain];
          kept->error = [error retain];
          kept->done = true;
        }];
    if (!wait(*answer, "loading the VPN configurations", exitCode)) return false;
    *managers = [[answer->managers retain] autorelease];
    return true;
  }

  // The configuration whose provider is ours, or nil.
  NETunnelProviderManager* ours(NSArray* managers) {
    NSString* wanted = ns(settings_.extensionIdentifier);
    for (NETunnelProviderManager* manager in managers) {
      NEVPNProtocol* protocol = [manager protocolConfiguration];
      if ([protocol isKindOfClass:[NETunnelProviderProtocol class]] &&
          [[(NETunnelProviderProtocol*)protocol providerBundleIdentifier] isEqual:wanted]) {
        return manager;
      }
    }
    return nil;
  }

  // Ours, loaded; nil after a message and an exit code when there is none or it is disabled.
  NETunnelProviderManager* installed(int* exitCode) {
    NSArray* managers = nil;
    if (!loadAll(&managers, exitCode)) return nil;
    NETunnelProviderManager* manager = ours(managers);
    if (manager == nil) {
      err_ << "No VPN configuration for " << settings_.extensionIdentifier
           << ": run 'install' first.\n";
      *exitCode = kExitNoConfiguration;
      return nil;
    }
    if (![manager isEnabled]) {
      err_ << "The VPN configuration is disabled (another one may be enabled): run 'install' "
              "again.\n";
      *exitCode = kExitNoConfiguration;
      return nil;
    }
    return manager;
  }

  // Waits for a preferences completion; false (after a message) on its error or the bound
  // (`seconds`, or the preferences bound).
  bool wait(const Answer& answer, const char* what, int* exitCode, double seconds = 0) {
    if (seconds <= 0) seconds = settings_.preferencesTimeout;
    if (!runUntil([&answer] { return answer.done; }, seconds)) {
      err_ << "Timed out " << what << " (" << seconds << " s).\n";
      *exitCode = kExitTimeout;
      return false;
    }
    if (answer.error != nil) {
      err_ << "Failed " << what << ": " << describe(answer.error) << "\n";
      *exitCode = kExitFailed;
      return false;
    }
    return true;
  }

  bool preferences(void (^call)(ErrorAnswer), const char* what, int* exitCode,
                   double seconds = 0) {
    auto answer = std::make_shared<Answer>();
    std::shared_ptr<Answer> kept = answer;
    // The system copies the block; it may run after a timed-out wait, and keeps the answer.
    call(^(NSError* error) {
      kept->error = [error retain];
      kept->done = true;
    });
    return wait(*answer, what, exitCode, seconds);
  }

  // Activation or deactivation of the system extension; false (after a message) when refused.
  bool extensionRequest(bool activate, int* exitCode) {
    NSString* identifier = ns(settings_.extensionIdentifier);
    OSSystemExtensionRequest* request =
        activate
            ? [OSSystemExtensionRequest activationRequestForExtension:identifier
                                                                queue:dispatch_get_main_queue()]
            : [OSSystemExtensionRequest deactivationRequestForExtension:identifier
                                                                  queue:dispatch_get_main_queue()];
    AppExtensionDelegate* delegate = [[AppExtensionDelegate alloc] init];
    delegate->out = &out_;
    [request setDelegate:delegate];
    [[OSSystemExtensionManager sharedManager] submitRequest:request];
    const bool answered =
        runUntil([delegate] { return delegate->done; }, settings_.approvalTimeout);
    [request setDelegate:nil];
    const char* verb = activate ? "activation" : "deactivation";
    bool ok = false;
    if (!answered) {
      err_ << "Timed out waiting for the system extension's " << verb << " ("
           << settings_.approvalTimeout << " s).\n";
      *exitCode = kExitTimeout;
    } else if (delegate->failed) {
      err_ << "The system extension's " << verb << " was refused: " << describe(delegate->error)
           << "\n";
      *exitCode = kExitFailed;
    } else {
      out_ << "system extension " << (activate ? "approved" : "deactivated")
           << (delegate->afterReboot ? " (after a restart)" : "") << "\n";
      ok = true;
    }
    [delegate release];
    return ok;
  }

  int install() {
    int code = kExitOk;
    if (settings_.systemExtension && !extensionRequest(true, &code)) return code;
    NSArray* managers = nil;
    if (!loadAll(&managers, &code)) return code;
    NETunnelProviderManager* manager = ours(managers);
    const bool created = manager == nil;
    if (created) manager = [[[NETunnelProviderManager alloc] init] autorelease];
    NETunnelProviderProtocol* protocol = [[[NETunnelProviderProtocol alloc] init] autorelease];
    [protocol setProviderBundleIdentifier:ns(settings_.extensionIdentifier)];
    [protocol setServerAddress:ns(settings_.serverAddress)];
    [manager setProtocolConfiguration:protocol];
    [manager setLocalizedDescription:ns(settings_.description)];
    [manager setEnabled:YES];
    // The first save asks the user to allow the configuration and answers once they have: it
    // is given as long as an approval.
    if (!preferences(
            ^(ErrorAnswer done) {
              [manager saveToPreferencesWithCompletionHandler:done];
            },
            "saving the VPN configuration", &code, settings_.approvalTimeout) ||
        !preferences(
            ^(ErrorAnswer done) {
              [manager loadFromPreferencesWithCompletionHandler:done];
            },
            "loading the VPN configuration", &code)) {
      return code;
    }
    out_ << (created ? "installed" : "updated") << " VPN configuration \"" << settings_.description
         << "\" for " << settings_.extensionIdentifier << "\n";
    return kExitOk;
  }

  // Runs the run loop until the status is one `settled` accepts; false on the bound.
  bool watch(NEVPNConnection* connection, double seconds, const std::function<bool()>& start,
             const std::function<bool(NEVPNStatus)>& settled, NEVPNStatus* last) {
    bool done = false;
    AppStatusWatcher* watcher = [[AppStatusWatcher alloc] init];
    watcher->changed = [&](NEVPNStatus status) {
      *last = status;
      if (settled(status)) done = true;
    };
    [[NSNotificationCenter defaultCenter] addObserver:watcher
                                             selector:@selector(statusChanged:)
                                                 name:NEVPNStatusDidChangeNotification
                                               object:connection];
    const bool started = start();
    const bool finished = started && runUntil([&] { return done; }, seconds);
    [[NSNotificationCenter defaultCenter] removeObserver:watcher];
    watcher->changed = nullptr;
    [watcher release];
    return finished;
  }

  // The connection's status once its first change notification came, or after the bound.
  NEVPNStatus currentStatus(NEVPNConnection* connection) {
    NEVPNStatus last = [connection status];
    watch(
        connection, settings_.firstStatusTimeout, [] { return true; },
        [](NEVPNStatus) { return true; }, &last);
    return [connection status];
  }

  int start(NSDictionary* options) {
    int code = kExitOk;
    NETunnelProviderManager* manager = installed(&code);
    if (manager == nil) return code;
    if (!preferences(
            ^(ErrorAnswer done) {
              [manager loadFromPreferencesWithCompletionHandler:done];
            },
            "loading the VPN configuration", &code)) {
      return code;
    }
    NETunnelProviderSession* session = (NETunnelProviderSession*)[manager connection];
    if (currentStatus(session) == NEVPNStatusConnected) {
      out_ << "connected (already)\n";
      return kExitOk;
    }
    NSError* startError = nil;
    bool refused = false;
    NEVPNStatus last = [session status];
    const bool settled = watch(
        session, settings_.startTimeout,
        [&] {
          refused = [session startTunnelWithOptions:options andReturnError:&startError] != YES;
          return !refused;
        },
        [](NEVPNStatus s) {
          return s == NEVPNStatusConnected || s == NEVPNStatusDisconnected ||
                 s == NEVPNStatusInvalid;
        },
        &last);
    if (refused) {
      err_ << "The system refused to start the tunnel: " << describe(startError) << "\n";
      return kExitFailed;
    }
    if (!settled) {
      err_ << "Timed out starting the tunnel (" << settings_.startTimeout
           << " s); status: " << statusName([session status]) << "\n";
      return kExitTimeout;
    }
    if (last == NEVPNStatusConnected) {
      out_ << "connected\n";
      return kExitOk;
    }
    err_ << "The tunnel did not start (status: " << statusName(last)
         << "): " << lastDisconnectError(session) << "\n";
    return kExitFailed;
  }

  std::string lastDisconnectError(NEVPNConnection* connection) {
    auto answer = std::make_shared<Answer>();
    std::shared_ptr<Answer> kept = answer;
    // On the main thread, where runUntil reads the answer.
    fetchLastDisconnectError(connection, ^(NSError* error) {
      kept->error = [error retain];
      kept->done = true;
    });
    if (!runUntil([answer] { return answer->done; }, settings_.preferencesTimeout)) {
      return "the system gave no error in time";
    }
    return answer->error ? describe(answer->error) : "the system reported no error";
  }

  int stop() {
    int code = kExitOk;
    NETunnelProviderManager* manager = installed(&code);
    if (manager == nil) return code;
    NETunnelProviderSession* session = (NETunnelProviderSession*)[manager connection];
    NEVPNStatus last = currentStatus(session);
    if (last == NEVPNStatusDisconnected || last == NEVPNStatusInvalid) {
      out_ << "disconnected (already)\n";
      return kExitOk;
    }
    const bool settled = watch(
        session, settings_.stopTimeout,
        [&] {
          [session stopTunnel];
          return true;
        },
        [](NEVPNStatus s) { return s == NEVPNStatusDisconnected || s == NEVPNStatusInvalid; },
        &last);
    if (!settled) {
      err_ << "Timed out stopping the tunnel (" << settings_.stopTimeout
           << " s); status: " << statusName([session status]) << "\n";
      return kExitTimeout;
    }
    out_ << "disconnected\n";
    return kExitOk;
  }

  int status() {
    int code = kExitOk;
    NSArray* managers = nil;
    if (!loadAll(&managers, &code)) return code;
    NETunnelProviderManager* manager = ours(managers);
    if (manager == nil) {
      out_ << "not installed\n";
      return kExitNoConfiguration;
    }
    NEVPNConnection* connection = [manager connection];
    NEVPNStatus last = currentStatus(connection);
    const auto steady = [](NEVPNStatus s) {
      return s == NEVPNStatusConnected || s == NEVPNStatusDisconnected || s == NEVPNStatusInvalid;
    };
    if (!steady(last) &&
        !watch(
            connection, settings_.statusTimeout, [] { return true; }, steady, &last)) {
      err_ << "The status did not settle within " << settings_.statusTimeout
           << " s; last: " << statusName([connection status]) << "\n";
      return kExitTimeout;
    }
    if (last == NEVPNStatusDisconnected || last == NEVPNStatusInvalid) explainLastSession(connection);
    out_ << statusName(last) << ([manager isEnabled] ? "" : " (configuration disabled)") << "\n";
    return kExitOk;
  }

  // What ended the last session, before the status line (which stays the last). A tunnel
  // connected from System Settings, the menu bar or On Demand gets no options, and the provider
  // refuses to start without them.
  void explainLastSession(NEVPNConnection* connection) {
    auto answer = std::make_shared<Answer>();
    std::shared_ptr<Answer> kept = answer;
    fetchLastDisconnectError(connection, ^(NSError* error) {
      kept->error = [error retain];
      kept->done = true;
    });
    if (!runUntil([answer] { return answer->done; }, settings_.preferencesTimeout) ||
        answer->error == nil) {
      return;
    }
    err_ << "The last session ended with: " << describe(answer->error) << "\n";
    if (str([answer->error domain]) == "PacketTunnel" && [answer->error code] == 1) {
      err_ << "Started without options (from System Settings, the menu bar or On Demand); start it "
              "with: PacketTunnel start --address A --prefix-length N --mtu N --port N\n";
    }
  }

  int uninstall() {
    int code = kExitOk;
    NSArray* managers = nil;
    if (!loadAll(&managers, &code)) return code;
    NETunnelProviderManager* manager = ours(managers);
    if (manager == nil) {
      out_ << "no VPN configuration to remove\n";
    } else if (!preferences(
                   ^(ErrorAnswer done) {
                     [manager removeFromPreferencesWithCompletionHandler:done];
                   },
                   "removing the VPN configuration", &code)) {
      return code;
    } else {
      out_ << "removed the VPN configuration\n";
    }
    if (settings_.systemExtension && !extensionRequest(false, &code)) return code;
    return kExitOk;
  }

 private:
  const Settings& settings_;
  std::ostream& out_;
  std::ostream& err_;
};

// The number in a JSON value or flag as a signed 64-bit integer, or empty.
bool integerFrom(NSNumber* number, long long* value) {
  const char* type = [number objCType];
  const char kind = type ? type[0] : '\0';
  // JSON's true and false: 'c' on Apple's Foundation, 'C' on GNUstep's.
  if (kind == 'c' || kind == 'C' || kind == 'B') return false;
  if (kind == 'd' || kind == 'f') {
    const double d = [number doubleValue];
    // 2^63 is exact as a double; every double below it in magnitude that is whole fits.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return false;
    }
    *value = static_cast<long long>(d);
    return true;
  }
  if (kind == 'Q' || kind == 'L') {
    const unsigned long long u = [number unsignedLongLongValue];
    if (u > 9223372036854775807ull) return false;
    *value = static_cast<long long>(u);
    return true;
  }
  *value = [number longLongValue];
  return true;
}

const char* const kNumberKeys[] = {"prefixLength", "mtu", "port"};

}  // namespace

OptionsResult optionsFromFlags(const std::string& address, const std::string& prefixLength,
                               const std::string& mtu, const std::string& port) {
  OptionsResult result;
  NSMutableDictionary* options = [NSMutableDictionary dictionary];
  [options setObject:ns(address) forKey:ns("address")];
  const struct {
    const char* flag;
    const std::string& text;
    const char* key;
  } numbers[] = {{"--prefix-length", prefixLength, "prefixLength"},
                 {"--mtu", mtu, "mtu"},
                 {"--port", port, "port"}};
  for (const auto& number : numbers) {
    long long value = 0;
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    const auto [end, error] = std::from_chars(first, last, value, 10);
    if (number.text.empty() || error != std::errc{} || end != last) {
      result.error = std::string(number.flag) + ": not a 64-bit integer: " + number.text;
      return result;
    }
    [options setObject:[NSNumber numberWithLongLong:value] forKey:ns(number.key)];
  }
  result.options = options;
  return result;
}

OptionsResult optionsFromJson(NSData* json, const std::string& source) {
  OptionsResult result;
  NSError* error = nil;
  id document = json ? [NSJSONSerialization JSONObjectWithData:json options:0 error:&error] : nil;
  if (![document isKindOfClass:[NSDictionary class]]) {
    result.error =
        source + ": " + (document == nil ? "not valid JSON" : "the JSON text is not an object");
    return result;
  }
  NSMutableDictionary* options = [NSMutableDictionary dictionary];
  id address = [document objectForKey:ns("address")];
  if (![address isKindOfClass:[NSString class]]) {
    result.error = source + ": \"address\" must be a string";
    return result;
  }
  [options setObject:address forKey:ns("address")];
  for (const char* key : kNumberKeys) {
    id value = [document objectForKey:ns(key)];
    long long integer = 0;
    if (![value isKindOfClass:[NSNumber class]] || !integerFrom(value, &integer)) {
      result.error = source + ": \"" + key + "\" must be a 64-bit integer";
      return result;
    }
    [options setObject:[NSNumber numberWithLongLong:integer] forKey:ns(key)];
  }
  result.options = options;
  return result;
}

std::string statusName(NEVPNStatus status) {
  switch (status) {
    case NEVPNStatusInvalid:
      return "invalid";
    case NEVPNStatusDisconnected:
      return "disconnected";
    case NEVPNStatusConnecting:
      return "connecting";
    case NEVPNStatusConnected:
      return "connected";
    case NEVPNStatusReasserting:
      return "reasserting";
    case NEVPNStatusDisconnecting:
      return "disconnecting";
    default:
      return "unknown (" + std::to_string(static_cast<long long>(status)) + ")";
  }
}

std::string usageText() {
  return R"(Usage: PacketTunnel install
       PacketTunnel start --address A --prefix-length N --mtu N --port N
       PacketTunnel start --options-file PATH
       PacketTunnel stop | status | uninstall

Saves the VPN configuration of the packet tunnel and starts, stops and watches it.
Opened without a command, shows its window.

  install      activate the system extension (when packaged as one) and save the
               VPN configuration
  start        start the tunnel with the four options and wait until it is connected
  --options-file PATH  the options as one JSON object ("address", "prefixLength", "mtu",
               "port"), as tunnel-host reads it; "-" for standard input
  stop         stop the tunnel and wait until it is disconnected
  status       print the tunnel's status once it has settled
  uninstall    remove the VPN configuration (and deactivate the system extension)

Exit codes: 0 done, 1 refused or failed, 2 bad arguments, 3 not installed, 4 timed out.
)";
}

int run(const std::vector<std::string>& arguments, const Settings& settings, std::ostream& out,
        std::ostream& err) {
  const auto usage = [&](const std::string& problem) {
    err << problem << "\n\n" << usageText();
    return kExitUsage;
  };
  if (arguments.empty()) return usage("No command given.");
  const std::string& name = arguments[0];
  if (name == "-h" || name == "--help" || name == "help") {
    out << usageText();
    return kExitOk;
  }
  Command command(settings, out, err);
  if (name != "start") {
    if (arguments.size() > 1) return usage(name + ": takes no arguments");
    if (name == "install") return command.install();
    if (name == "stop") return command.stop();
    if (name == "status") return command.status();
    if (name == "uninstall") return command.uninstall();
    return usage("Unknown command: " + name);
  }

  const char* const flags[] = {"--address", "--prefix-length", "--mtu", "--port", "--options-file"};
  std::string values[5];
  bool given[5] = {};
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    std::size_t which = 0;
    while (which < 5 && arguments[i] != flags[which]) ++which;
    if (which == 5) return usage("start: unknown argument: " + arguments[i]);
    if (given[which]) return usage("start: " + arguments[i] + " given twice");
    if (i + 1 >= arguments.size()) return usage("start: " + arguments[i] + " needs a value");
    given[which] = true;
    values[which] = arguments[i + 1];
  }
  OptionsResult options;
  @autoreleasepool {
    if (given[4]) {
      if (given[0] || given[1] || given[2] || given[3]) {
        return usage("start: --options-file is not taken with the four option flags");
      }
      const std::string& path = values[4];
      NSData* data = path == "-" ? [[NSFileHandle fileHandleWithStandardInput] readDataToEndOfFile]
                                 : [NSData dataWithContentsOfFile:ns(path)];
      if (data == nil) return usage("start: --options-file " + path + ": cannot read");
      options = optionsFromJson(data, "--options-file " + path);
    } else {
      for (std::size_t i = 0; i < 4; ++i) {
        if (!given[i]) return usage(std::string("start: ") + flags[i] + " is missing");
      }
      options = optionsFromFlags(values[0], values[1], values[2], values[3]);
    }
    if (options.options == nil) return usage("start: " + options.error);
    [options.options retain];
  }
  int code = kExitOk;
  @autoreleasepool {
    code = command.start(options.options);
  }
  [options.options release];
  return code;
}

void fetchLastDisconnectError(NEVPNConnection* connection, void (^delivered)(NSError* error)) {
  // The system copies the block, and with it `delivered`. The error is retained by hand: not
  // every blocks runtime retains the objects a copied block refers to.
  [connection fetchLastDisconnectErrorWithCompletionHandler:^(NSError* error) {
    NSError* kept = [error retain];
    onMainThread(^{
      delivered(kept);
      [kept release];
    });
  }];
}

NETunnelProviderManager* loadConfiguration(const Settings& settings, std::ostream& err) {
  Command command(settings, err, err);
  int code = kExitOk;
  NSArray* managers = nil;
  if (!command.loadAll(&managers, &code)) return nil;
  return command.ours(managers);
}

}  // namespace app
