#import "AppWindow.h"

#import <AppKit/AppKit.h>

#include <sstream>

namespace {

NSString* ns(const std::string& text) {
  return [NSString stringWithUTF8String:text.c_str()];
}

std::string str(NSString* text) {
  const char* utf8 = text ? [text UTF8String] : nullptr;
  return utf8 ? std::string(utf8) : std::string();
}

NSTextField* label(NSView* parent, NSRect frame, NSString* text) {
  NSTextField* field = [[[NSTextField alloc] initWithFrame:frame] autorelease];
  [field setStringValue:text];
  [field setEditable:NO];
  [field setSelectable:NO];
  [field setBezeled:NO];
  [field setDrawsBackground:NO];
  [parent addSubview:field];
  return field;
}

}  // namespace

// The window: the tunnel's status, the four options, Start and Stop. What it sends and how it
// finds the configuration are the commands' own.
@interface AppWindowController : NSObject {
 @public
  app::Settings settings;
  NSWindow* window;
  NSTextField* status;
  NSTextField* fields[4];
  NETunnelProviderManager* manager;
}
- (void)build;
- (void)start:(id)sender;
- (void)stop:(id)sender;
- (void)statusChanged:(NSNotification*)note;
- (void)showStatusOf:(NEVPNConnection*)connection;
@end

@implementation AppWindowController
- (void)dealloc {
  [[NSNotificationCenter defaultCenter] removeObserver:self];
  [window release];
  [manager release];
  [super dealloc];
}

- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)sender {
  (void)sender;
  return YES;
}

- (void)show:(const std::string&)text {
  [status setStringValue:ns(text)];
}

- (void)build {
  window =
      [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 360, 230)
                                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                            NSWindowStyleMaskMiniaturizable
                                    backing:NSBackingStoreBuffered
                                      defer:NO];
  [window setTitle:ns(settings.description)];
  [window setReleasedWhenClosed:NO];
  NSView* content = [window contentView];
  status = label(content, NSMakeRect(20, 190, 320, 20), @"Loading the VPN configuration...");
  const char* const names[4] = {"Address", "Prefix length", "MTU", "Port"};
  const char* const defaults[4] = {"fd00::2", "64", "1400", "5555"};
  for (int i = 0; i < 4; ++i) {
    const CGFloat y = 150 - 30 * i;
    label(content, NSMakeRect(20, y, 110, 22), ns(names[i]));
    fields[i] = [[[NSTextField alloc] initWithFrame:NSMakeRect(140, y, 200, 22)] autorelease];
    [fields[i] setStringValue:ns(defaults[i])];
    [content addSubview:fields[i]];
  }
  NSButton* start = [[[NSButton alloc] initWithFrame:NSMakeRect(140, 20, 95, 30)] autorelease];
  [start setTitle:@"Start"];
  [start setTarget:self];
  [start setAction:@selector(start:)];
  [content addSubview:start];
  NSButton* stop = [[[NSButton alloc] initWithFrame:NSMakeRect(245, 20, 95, 30)] autorelease];
  [stop setTitle:@"Stop"];
  [stop setTarget:self];
  [stop setAction:@selector(stop:)];
  [content addSubview:stop];
  [window center];
  [window makeKeyAndOrderFront:nil];

  [[NSNotificationCenter defaultCenter] addObserver:self
                                           selector:@selector(statusChanged:)
                                               name:NEVPNStatusDidChangeNotification
                                             object:nil];
  std::ostringstream err;
  manager = [app::loadConfiguration(settings, err) retain];
  if (manager == nil) {
    [self show:err.str().empty() ? "Not installed: run 'PacketTunnel install' in Terminal."
                                 : err.str()];
  } else {
    [self show:"Status: " + app::statusName([[manager connection] status])];
  }
}

// Apple does not say which thread posts the notification; AppKit and `manager` are the main
// thread's.
- (void)statusChanged:(NSNotification*)note {
  [self performSelectorOnMainThread:@selector(showStatusOf:)
                         withObject:[note object]
                      waitUntilDone:NO];
}

- (void)showStatusOf:(NEVPNConnection*)connection {
  if (manager == nil || connection != [manager connection]) return;
  const NEVPNStatus now = [connection status];
  [self show:"Status: " + app::statusName(now)];
  if (now == NEVPNStatusDisconnected) {
    AppWindowController* controller = self;
    // Delivered on the main thread: AppKit is not to be touched from any other.
    app::fetchLastDisconnectError(connection, ^(NSError* error) {
      if (error != nil) {
        [controller show:"Disconnected: " + str([error localizedDescription])];
      }
    });
  }
}

- (void)start:(id)sender {
  (void)sender;
  if (manager == nil) return;
  const app::OptionsResult options =
      app::optionsFromFlags(str([fields[0] stringValue]), str([fields[1] stringValue]),
                            str([fields[2] stringValue]), str([fields[3] stringValue]));
  if (options.options == nil) {
    [self show:options.error];
    return;
  }
  NSError* error = nil;
  NETunnelProviderSession* session = (NETunnelProviderSession*)[manager connection];
  if (![session startTunnelWithOptions:options.options andReturnError:&error]) {
    [self show:"Not started: " + str([error localizedDescription])];
  }
}

- (void)stop:(id)sender {
  (void)sender;
  if (manager != nil) [(NETunnelProviderSession*)[manager connection] stopTunnel];
}
@end

namespace app {

int runWindow(const Settings& settings) {
  NSApplication* application = [NSApplication sharedApplication];
  AppWindowController* controller = [[AppWindowController alloc] init];
  controller->settings = settings;
  // Opened from Finder, the app comes to the front by itself; closing the window quits it.
  [application setDelegate:(id)controller];
  [controller build];
  [application run];
  [controller release];
  return kExitOk;
}

}  // namespace app
