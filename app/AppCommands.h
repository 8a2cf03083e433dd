// The containing app's commands: install, start, stop, status, uninstall. They speak to the
// system only (NETunnelProviderManager, OSSystemExtensionRequest) and run the main run loop until
// their outcome or a bound, since the system answers on the main thread.
#pragma once

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace app {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;           // the system refused or reported an error
inline constexpr int kExitUsage = 2;            // bad arguments
inline constexpr int kExitNoConfiguration = 3;  // nothing installed, or disabled
inline constexpr int kExitTimeout = 4;          // no outcome within the bound

struct Settings {
  std::string extensionIdentifier;  // the provider's bundle identifier
  bool systemExtension = false;     // packaging: activate through OSSystemExtensionRequest
  std::string description = "Packet Tunnel";
  std::string serverAddress = "127.0.0.1";
  // Bounds, in seconds.
  double preferencesTimeout = 30;  // each load and remove
  // Activation, and each save: the first asks the user to allow the configuration.
  double approvalTimeout = 600;
  double startTimeout = 60;
  double stopTimeout = 30;
  double statusTimeout = 10;
  // A manager loaded in a fresh process may report the status it had when loaded until the
  // first change notification: stop, status and start wait this long for it (a steady tunnel
  // may post none) before reading the status.
  double firstStatusTimeout = 2;
};

// Start options as the provider reads them, or the reason they are refused.
struct OptionsResult {
  NSDictionary* options = nil;  // autoreleased
  std::string error;
};
// From the four flags' texts: the address as is, the others as signed 64-bit integers.
OptionsResult optionsFromFlags(const std::string& address, const std::string& prefixLength,
                               const std::string& mtu, const std::string& port);
// From tunnel-host's JSON options object: the four keys are taken, other keys are ignored.
OptionsResult optionsFromJson(NSData* json, const std::string& source);

std::string statusName(NEVPNStatus status);

std::string usageText();

// Runs one command line (without the program name). Prints to `out` and `err`.
int run(const std::vector<std::string>& arguments, const Settings& settings, std::ostream& out,
        std::ostream& err);

// Asks the connection for the error that ended its last session (nil: none) and hands it to
// `delivered` on the main thread, later: the system does not say on which queue it answers, and
// what it answers goes to AppKit or to a command's run loop.
void fetchLastDisconnectError(NEVPNConnection* connection, void (^delivered)(NSError* error));

// For the window: the saved configuration whose provider is ours, or nil (none, or an error,
// which goes to `err`); bounded like the commands.
NETunnelProviderManager* loadConfiguration(const Settings& settings, std::ostream& err);

}  // namespace app
