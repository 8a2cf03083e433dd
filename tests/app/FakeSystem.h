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
  // The save answers this many seconds late, as the first one does once the user has answered
  // the system's prompt to add the configuration.
  double saveDelay = 0;
  // startTunnel returns NO with this.
  std::optional<Error> startRefusal;
  // Statuses the connection goes through after a start or a stop, one notification each.
  std::vector<NEVPNStatus> afterStart;
  std::vector<NEVPNStatus> afterStop;
  // ... and once the configurations are loaded, by themselves: a manager loaded in a fresh
  // process may report a status from before until the first of them, which may come this many
  // seconds after the load (later than the commands' next calls are answered).
  std::vector<NEVPNStatus> afterLoadAll;
  double afterLoadAllDelay = 0;
  // Status notifications posted from a thread of their own, as the system may.
  bool notifyFromThread = false;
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
// Whether a connection's status was read on a thread other than the main one since reset().
bool statusReadOffMainThread();

}  // namespace fake_app
