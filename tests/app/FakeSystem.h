// Test controls of the in-process fakes of NETunnelProviderManager, its connection and
// OSSystemExtensionRequest: the test scripts what the system answers; the fakes answer on the
// main run loop, later, as the system does, and record every call.
#pragma once

#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <optional>
#include <string>
#include <vector>

namespace fake_app {

struct Error {
  std::string domain;
  long code = 0;
  std::string text;
};

enum class ExtensionEvent { NeedsApproval, Replace, Completed, AfterReboot, Failed };

struct Script {
  // Provider identifiers of the configurations saved when the command starts.
  std::vector<std::string> saved;
  bool enabled = true;
  NEVPNStatus status = NEVPNStatusDisconnected;
  // Completions of load, save and remove; false: they never come.
  bool answerPreferences = true;
  std::optional<Error> saveError;
  // startTunnel returns NO with this.
  std::optional<Error> startRefusal;
  // Statuses the connection goes through after a start or a stop, one notification each.
  std::vector<NEVPNStatus> afterStart;
  std::vector<NEVPNStatus> afterStop;
  // ... and once the configurations are loaded, by themselves.
  std::vector<NEVPNStatus> afterLoadAll;
  std::optional<Error> lastDisconnectError;
  // What a system-extension request's delegate hears, in order.
  std::vector<ExtensionEvent> extensionEvents;
  Error extensionError;
};

// Forgets every saved configuration and call; the next command sees `script`.
void reset(const Script& script);
std::vector<std::string> calls();
// The options of the last start (nil if none), as the system received them.
NSDictionary* startedOptions();
// Saved configurations now.
std::size_t savedCount();

}  // namespace fake_app
