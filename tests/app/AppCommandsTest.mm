// The containing app's commands against in-process fakes of the system: the calls each makes, in
// order, what it prints and how it exits. Then the options it sends, through the extension's own
// conversion and start.
#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#import "AppCommands.h"
#import "FakeNetworkExtension.h"
#import "FakeSystem.h"
#import "hosts/apple/PacketTunnelProvider.h"

namespace {

using fake_app::ExtensionEvent;
using fake_app::Script;
using Calls = std::vector<std::string>;

const char* const kProvider = "org.example.app.tunnel";
const std::string kSave =
    "save \"Packet Tunnel\" enabled=1 provider=org.example.app.tunnel server=127.0.0.1";
const std::string kStart = "startTunnel address=fd00::2 mtu=1400 port=5555 prefixLength=64";
const std::vector<std::string> kStartFlags = {
    "start", "--address", "fd00::2", "--mtu", "1400", "--prefix-length", "64", "--port", "5555"};

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  Calls calls;
};

app::Settings testSettings(bool systemExtension) {
  app::Settings settings;
  settings.extensionIdentifier = kProvider;
  settings.systemExtension = systemExtension;
  settings.preferencesTimeout = 2;
  settings.approvalTimeout = 2;
  settings.startTimeout = 0.3;
  settings.stopTimeout = 0.3;
  settings.statusTimeout = 0.3;
  settings.firstStatusTimeout = 0.3;
  return settings;
}

Result runApp(const std::vector<std::string>& arguments, const Script& script,
              const app::Settings& settings) {
  fake_app::reset(script);
  std::ostringstream out;
  std::ostringstream err;
  Result result;
  @autoreleasepool {
    result.code = app::run(arguments, settings, out, err);
  }
  result.out = out.str();
  result.err = err.str();
  result.calls = fake_app::calls();
  return result;
}

Result runApp(const std::vector<std::string>& arguments, const Script& script,
              bool systemExtension = false) {
  return runApp(arguments, script, testSettings(systemExtension));
}

// Each test in a pool of its own, as the app's main has one.
class AppTest : public ::testing::Test {
 protected:
  AppTest() : pool_([[NSAutoreleasePool alloc] init]) {}
  ~AppTest() override { [pool_ drain]; }

 private:
  NSAutoreleasePool* pool_;
};

using AppInstall = AppTest;
using AppStart = AppTest;
using AppStop = AppTest;
using AppStatus = AppTest;
using AppUninstall = AppTest;
using AppArguments = AppTest;
using AppOptions = AppTest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Script installedWith(NEVPNStatus status) {
  Script script;
  script.saved = {kProvider};
  script.status = status;
  return script;
}

// A file that goes away with the test.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/app-options-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    FILE* file = fdopen(fd, "w");
    fputs(text.c_str(), file);
    fclose(file);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(AppInstall, SavesOurConfigurationThenLoadsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> saved;
    const char* printed;
  };
  const Case cases[] = {
      {"nothing saved", {}, "installed VPN configuration"},
      // Another app's configuration is left alone; ours, disabled, is enabled again.
      {"ours among others", {"com.other.vpn", kProvider}, "updated VPN configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.saved = c.saved;
    script.enabled = false;
    const Result r = runApp({"install"}, script);
    EXPECT_EQ(r.code, app::kExitOk) << r.err;
    EXPECT_EQ(r.calls, (Calls{"loadAll", kSave, "load"}));
    EXPECT_TRUE(contains(r.out, c.printed)) << r.out;
    EXPECT_EQ(fake_app::savedCount(), c.saved.empty() ? 1u : c.saved.size());
  }
}

TEST_F(AppInstall, SystemExtensionIsActivatedFirst) {
  const std::string activate = std::string("activate ") + kProvider + " on the main queue";
  struct Case {
    const char* name;
    std::vector<ExtensionEvent> events;
    int code;
    Calls calls;
    std::vector<std::string> printed;
  };
  const Calls approved = {activate, "submit", "loadAll", kSave, "load"};
  const Case cases[] = {
      {"approved", {ExtensionEvent::Completed}, 0, approved, {"system extension approved\n"}},
      {"waiting, then approved",
       {ExtensionEvent::NeedsApproval, ExtensionEvent::Completed},
       0,
       approved,
       {"waiting for approval in System Settings\nsystem extension approved\n"}},
      {"replacing an older version",
       {ExtensionEvent::Replace, ExtensionEvent::AfterReboot},
       0,
       {activate, "submit", "replacement answered 1", "loadAll", kSave, "load"},
       {"approved (after a restart)"}},
      {"refused",
       {ExtensionEvent::NeedsApproval, ExtensionEvent::Failed},
       app::kExitFailed,
       {activate, "submit"},
       {"was refused: OSSystemExtensionErrorDomain 4: Extension not found"}},
      {"no answer",
       {ExtensionEvent::NeedsApproval},
       app::kExitTimeout,
       {activate, "submit"},
       {"Timed out waiting for the system extension's activation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.extensionEvents = c.events;
    script.extensionError = {"OSSystemExtensionErrorDomain", 4, "Extension not found"};
    const Result r = runApp({"install"}, script, /*systemExtension=*/true);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.calls, c.calls);
    for (const std::string& text : c.printed) {
      EXPECT_TRUE(contains(r.out + r.err, text)) << r.out << r.err;
    }
  }
}

TEST_F(AppInstall, SaveErrorOrNoAnswerFails) {
  Script refused;
  refused.saveError = fake_app::Error{"NEVPNErrorDomain", 5, "permission denied"};
  Result r = runApp({"install"}, refused);
  EXPECT_EQ(r.code, app::kExitFailed);
  EXPECT_EQ(r.calls, (Calls{"loadAll", kSave}));
  EXPECT_TRUE(contains(r.err, "Failed saving the VPN configuration: NEVPNErrorDomain 5: "
                              "permission denied"))
      << r.err;

  Script silent;
  silent.answerPreferences = false;
  r = runApp({"install"}, silent);
  EXPECT_EQ(r.code, app::kExitTimeout);
  EXPECT_EQ(r.calls, (Calls{"loadAll"}));
  EXPECT_TRUE(contains(r.err, "Timed out loading the VPN configurations")) << r.err;
}

// The first save's answer comes once the user has answered the system's prompt, which may take
// longer than any other preferences call.
TEST_F(AppInstall, TheSaveWaitsAsLongAsTheUserMayTakeToAnswer) {
  app::Settings settings = testSettings(false);
  settings.preferencesTimeout = 0.2;
  settings.approvalTimeout = 2;
  Script answered;
  answered.saveDelay = 0.6;
  Result r = runApp({"install"}, answered, settings);
  EXPECT_EQ(r.code, app::kExitOk) << r.err;
  EXPECT_EQ(r.calls, (Calls{"loadAll", kSave, "load"}));
  EXPECT_TRUE(contains(r.out, "installed VPN configuration")) << r.out;

  settings.approvalTimeout = 0.4;
  r = runApp({"install"}, answered, settings);
  EXPECT_EQ(r.code, app::kExitTimeout);
  EXPECT_TRUE(contains(r.err, "Timed out saving the VPN configuration (0.4 s)")) << r.err;
}

TEST_F(AppStart, WaitsForTheOutcome) {
  struct Case {
    const char* name;
    Script script;
    int code;
    Calls calls;
    std::string printed;
  };
  Script connects = installedWith(NEVPNStatusDisconnected);
  connects.afterStart = {NEVPNStatusConnecting, NEVPNStatusConnected};
  Script fails = installedWith(NEVPNStatusDisconnected);
  fails.afterStart = {NEVPNStatusConnecting, NEVPNStatusDisconnecting, NEVPNStatusDisconnected};
  fails.lastDisconnectError =
      fake_app::Error{"NEVPNConnectionErrorDomain", 7, "The VPN configuration is invalid."};
  Script refused = installedWith(NEVPNStatusDisconnected);
  refused.startRefusal = fake_app::Error{"NEVPNErrorDomain", 1, "The configuration is invalid"};
  Script stuck = installedWith(NEVPNStatusDisconnected);
  stuck.afterStart = {NEVPNStatusConnecting};
  Script disabled = installedWith(NEVPNStatusDisconnected);
  disabled.enabled = false;
  // Loaded in this process, the manager still says connected until the system's first
  // notification says otherwise.
  Script staleConnected = installedWith(NEVPNStatusConnected);
  staleConnected.afterLoadAll = {NEVPNStatusDisconnected};
  staleConnected.afterLoadAllDelay = 0.1;
  staleConnected.afterStart = {NEVPNStatusConnecting, NEVPNStatusConnected};
  // The system may post from any thread.
  Script fromThread = connects;
  fromThread.notifyFromThread = true;
  const Case cases[] = {
      {"reported connected until the first notification",
       staleConnected,
       0,
       {"loadAll", "load", kStart},
       "connected\n"},
      {"notified from another thread", fromThread, 0, {"loadAll", "load", kStart}, "connected\n"},
      {"connected", connects, 0, {"loadAll", "load", kStart}, "connected\n"},
      {"failed with the system's error",
       fails,
       app::kExitFailed,
       {"loadAll", "load", kStart, "fetchLastDisconnectError"},
       "did not start (status: disconnected): NEVPNConnectionErrorDomain 7: The VPN "
       "configuration is invalid."},
      {"refused at once",
       refused,
       app::kExitFailed,
       {"loadAll", "load", kStart},
       "refused to start the tunnel: NEVPNErrorDomain 1"},
      {"timeout",
       stuck,
       app::kExitTimeout,
       {"loadAll", "load", kStart},
       "Timed out starting the tunnel (0.3 s); status: connecting"},
      {"already connected",
       installedWith(NEVPNStatusConnected),
       0,
       {"loadAll", "load"},
       "connected (already)"},
      {"not installed",
       Script{},
       app::kExitNoConfiguration,
       {"loadAll"},
       "No VPN configuration for org.example.app.tunnel: run 'install' first."},
      {"disabled", disabled, app::kExitNoConfiguration, {"loadAll"}, "is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = runApp(kStartFlags, c.script);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_TRUE(contains(r.out + r.err, c.printed)) << r.out << r.err;
    // The status is read where the command's wait reads it.
    EXPECT_FALSE(fake_app::statusReadOffMainThread());
  }
}

// The fake answers on a thread of its own, as the system may: what the window shows and what a
// command's run loop reads must still arrive on the main thread.
TEST_F(AppStart, TheLastDisconnectErrorArrivesOnTheMainThread) {
  struct Seen {
    std::atomic<bool> called{false};
    std::atomic<bool> onMain{false};
    std::atomic<long> code{0};
  };
  for (const bool withError : {true, false}) {
    SCOPED_TRACE(withError ? "an error" : "none");
    Script script = installedWith(NEVPNStatusDisconnected);
    if (withError)
      script.lastDisconnectError = fake_app::Error{"NEVPNConnectionErrorDomain", 7, ""};
    fake_app::reset(script);
    auto seen = std::make_shared<Seen>();
    NETunnelProviderSession* connection = [[NETunnelProviderSession alloc] init];
    app::fetchLastDisconnectError(connection, ^(NSError* error) {
      seen->onMain = [NSThread isMainThread] == YES;
      seen->code = error ? static_cast<long>([error code]) : -1;
      seen->called = true;
    });
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:2];
    while (!seen->called && [deadline timeIntervalSinceNow] > 0) {
      [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                               beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
    }
    ASSERT_TRUE(seen->called);
    EXPECT_TRUE(seen->onMain);
    EXPECT_EQ(seen->code, withError ? 7 : -1);
    [connection release];
  }
}

// What the provider reads: a string and three signed 64-bit integers, from flags or a file.
TEST_F(AppStart, OptionsHaveTheKindsTheProviderReads) {
  TempFile file(R"({"address": "fd00::2", "prefixLength": 64, "mtu": 1400.0, "port": 5555,
                    "ifname": "ignored"})");
  Script script = installedWith(NEVPNStatusDisconnected);
  script.afterStart = {NEVPNStatusConnected};
  for (const auto& arguments :
       {kStartFlags, std::vector<std::string>{"start", "--options-file", file.path()}}) {
    SCOPED_TRACE(arguments[1]);
    const Result r = runApp(arguments, script);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.calls, (Calls{"loadAll", "load", kStart}));
    NSDictionary* options = fake_app::startedOptions();
    EXPECT_EQ([options count], 4u);
    id address = [options objectForKey:@"address"];
    EXPECT_TRUE([address isKindOfClass:[NSString class]] && [address isEqual:@"fd00::2"]);
    const struct {
      NSString* key;
      long long value;
    } numbers[] = {{@"prefixLength", 64}, {@"mtu", 1400}, {@"port", 5555}};
    for (const auto& n : numbers) {
      SCOPED_TRACE([n.key UTF8String]);
      id value = [options objectForKey:n.key];
      ASSERT_TRUE([value isKindOfClass:[NSNumber class]]);
      // A signed integer: Apple's Foundation keeps long long's 'q'; GNUstep's stores a value
      // that fits in a smaller signed type.
      const char kind = [value objCType][0];
      EXPECT_TRUE(kind == 'q' || kind == 'l' || kind == 'i' || kind == 's') << kind;
      EXPECT_EQ([value longLongValue], n.value);
    }
  }
}

TEST_F(AppStop, StopsAndWaitsUntilDisconnected) {
  Script stops = installedWith(NEVPNStatusConnected);
  stops.afterStop = {NEVPNStatusDisconnecting, NEVPNStatusDisconnected};
  Result r = runApp({"stop"}, stops);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.calls, (Calls{"loadAll", "stopTunnel"}));
  EXPECT_EQ(r.out, "disconnected\n");

  Script stuck = installedWith(NEVPNStatusConnected);
  stuck.afterStop = {NEVPNStatusDisconnecting};
  r = runApp({"stop"}, stuck);
  EXPECT_EQ(r.code, app::kExitTimeout);
  EXPECT_TRUE(contains(r.err, "Timed out stopping the tunnel (0.3 s); status: disconnecting"))
      << r.err;

  r = runApp({"stop"}, installedWith(NEVPNStatusDisconnected));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.calls, (Calls{"loadAll"}));
  EXPECT_EQ(r.out, "disconnected (already)\n");
}

TEST_F(AppStatus, PrintsTheStatusOnceSettled) {
  struct Case {
    const char* name;
    Script script;
    int code;
    std::string printed;
  };
  Script settles = installedWith(NEVPNStatusConnecting);
  settles.afterLoadAll = {NEVPNStatusReasserting, NEVPNStatusConnected};
  Script stuck = installedWith(NEVPNStatusConnecting);
  stuck.afterLoadAll = {NEVPNStatusReasserting};
  // A fresh process: disconnected until the first notification, later than the load's answer.
  Script late = installedWith(NEVPNStatusDisconnected);
  late.afterLoadAll = {NEVPNStatusConnected};
  late.afterLoadAllDelay = 0.1;
  Script lateFromThread = late;
  lateFromThread.notifyFromThread = true;
  const Case cases[] = {
      {"reported disconnected until the first notification", late, 0, "connected\n"},
      {"... posted from another thread", lateFromThread, 0, "connected\n"},
      {"connected", installedWith(NEVPNStatusConnected), 0, "connected\n"},
      {"connecting, then connected", settles, 0, "connected\n"},
      {"never settles", stuck, app::kExitTimeout, "did not settle within 0.3 s; last: reasserting"},
      {"not installed", Script{}, app::kExitNoConfiguration, "not installed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = runApp({"status"}, c.script);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.calls, (Calls{"loadAll"}));
    EXPECT_TRUE(contains(r.out + r.err, c.printed)) << r.out << r.err;
    // Whole: "disconnected" holds "connected".
    if (c.code == 0) EXPECT_EQ(r.out, c.printed);
    EXPECT_FALSE(fake_app::statusReadOffMainThread());
  }
}

// A tunnel connected from System Settings, the menu bar or On Demand starts without options and
// fails with "Missing options": status says why, and how to start it, before the status line,
// which stays the last.
TEST_F(AppStatus, ADisconnectedTunnelShowsWhatEndedItsLastSession) {
  struct Case {
    const char* name;
    std::optional<fake_app::Error> lastError;
    std::vector<std::string> said;  // on standard error
    bool hint;
  };
  const Case cases[] = {
      {"started without options",
       fake_app::Error{"PacketTunnel", 1, "Missing options"},
       {"PacketTunnel 1: Missing options", "PacketTunnel start --address"},
       true},
      {"another error",
       fake_app::Error{"NEVPNConnectionErrorDomain", 9, "The VPN session failed"},
       {"NEVPNConnectionErrorDomain 9: The VPN session failed"},
       false},
      {"none", std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = installedWith(NEVPNStatusDisconnected);
    script.lastDisconnectError = c.lastError;
    const Result r = runApp({"status"}, script);
    EXPECT_EQ(r.code, app::kExitOk);
    EXPECT_EQ(r.out, "disconnected\n");
    EXPECT_EQ(r.calls, (Calls{"loadAll", "fetchLastDisconnectError"}));
    for (const std::string& text : c.said) EXPECT_TRUE(contains(r.err, text)) << r.err;
    EXPECT_EQ(contains(r.err, "start --address"), c.hint) << r.err;
    if (c.said.empty()) EXPECT_EQ(r.err, "");
  }
}

TEST_F(AppUninstall, RemovesTheConfigurationThenDeactivates) {
  Result r = runApp({"uninstall"}, installedWith(NEVPNStatusDisconnected));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.calls, (Calls{"loadAll", "remove"}));
  EXPECT_EQ(fake_app::savedCount(), 0u);

  Script script = installedWith(NEVPNStatusDisconnected);
  script.extensionEvents = {ExtensionEvent::Completed};
  r = runApp({"uninstall"}, script, /*systemExtension=*/true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.calls,
            (Calls{"loadAll", "remove",
                   std::string("deactivate ") + kProvider + " on the main queue", "submit"}));
  EXPECT_EQ(r.out, "removed the VPN configuration\nsystem extension deactivated\n");
}

TEST_F(AppArguments, BadArgumentsPrintUsageAndExit2) {
  TempFile notJson("{\"address\": ");
  TempFile notObject("[1, 2]");
  TempFile mtuText(R"({"address": "fd00::2", "prefixLength": 64, "mtu": "1400", "port": 1})");
  TempFile mtuFraction(R"({"address": "fd00::2", "prefixLength": 64, "mtu": 1400.5, "port": 1})");
  TempFile portBoolean(R"({"address": "fd00::2", "prefixLength": 64, "mtu": 1400, "port": true})");
  TempFile noAddress(R"({"prefixLength": 64, "mtu": 1400, "port": 1})");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  auto flagsWith = [](const std::string& flag, const std::string& value) {
    std::vector<std::string> arguments = kStartFlags;
    for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
      if (arguments[i] == flag) arguments[i + 1] = value;
    }
    return arguments;
  };
  const Case cases[] = {
      {{}, "No command given."},
      {{"connect"}, "Unknown command: connect"},
      {{"install", "now"}, "install: takes no arguments"},
      {{"start", "--address", "fd00::2", "--prefix-length", "64", "--mtu", "1400"},
       "start: --port is missing"},
      {{"start", "--address"}, "start: --address needs a value"},
      {{"start", "--mtu", "1", "--mtu", "2"}, "start: --mtu given twice"},
      {{"start", "--ifname", "utun9"}, "start: unknown argument: --ifname"},
      {flagsWith("--mtu", "abc"), "start: --mtu: not a 64-bit integer: abc"},
      {flagsWith("--port", "1.5"), "start: --port: not a 64-bit integer: 1.5"},
      {flagsWith("--prefix-length", "9223372036854775808"),
       "--prefix-length: not a 64-bit integer"},
      {{"start", "--options-file", notJson.path(), "--mtu", "1"},
       "--options-file is not taken with the four option flags"},
      {{"start", "--options-file", "/nonexistent/options.json"}, "cannot read"},
      {{"start", "--options-file", notJson.path()}, "not valid JSON"},
      {{"start", "--options-file", notObject.path()}, "the JSON text is not an object"},
      {{"start", "--options-file", mtuText.path()}, "\"mtu\" must be a 64-bit integer"},
      {{"start", "--options-file", mtuFraction.path()}, "\"mtu\" must be a 64-bit integer"},
      {{"start", "--options-file", portBoolean.path()}, "\"port\" must be a 64-bit integer"},
      {{"start", "--options-file", noAddress.path()}, "\"address\" must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = runApp(c.arguments, installedWith(NEVPNStatusDisconnected));
    EXPECT_EQ(r.code, app::kExitUsage);
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "Usage: PacketTunnel")) << r.err;
    EXPECT_TRUE(r.calls.empty());
  }
}

// The options the app sends, as the extension's principal class receives them: through its own
// conversion, its start reads all four and goes on to apply the settings.
TEST_F(AppOptions, TheProviderAcceptsThem) {
  TempFile file(R"({"address": "fd00::2", "prefixLength": 64, "mtu": 1400, "port": 5555})");
  for (const auto& arguments :
       {kStartFlags, std::vector<std::string>{"start", "--options-file", file.path()}}) {
    SCOPED_TRACE(arguments[1]);
    Script script = installedWith(NEVPNStatusDisconnected);
    script.afterStart = {NEVPNStatusConnected};
    ASSERT_EQ(runApp(arguments, script).code, 0);
    NSDictionary* options = [[fake_app::startedOptions() retain] autorelease];
    ASSERT_NE(options, nil);

    PacketTunnelProvider* provider = [[PacketTunnelProvider alloc] init];
    __block int completions = 0;
    __block NSError* startError = nil;
    [provider startTunnelWithOptions:options
                   completionHandler:^(NSError* error) {
                     ++completions;
                     startError = [error retain];
                   }];
    // "Missing options" would have completed the start at once, with nothing applied.
    EXPECT_EQ(completions, 0) << (startError ? [[startError description] UTF8String] : "");
    NSArray* applied = [provider fakeAppliedSettings];
    ASSERT_EQ([applied count], 1u);
    NEPacketTunnelNetworkSettings* settings = [applied objectAtIndex:0];
    EXPECT_EQ([[settings MTU] longLongValue], 1400);
    EXPECT_TRUE([[[[settings IPv6Settings] addresses] objectAtIndex:0] isEqual:@"fd00::2"]);
    [provider release];
    [startError release];
  }
}

}  // namespace
