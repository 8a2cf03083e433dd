// PacketTunnel.app's executable: with a command it does that command and exits; opened with none
// (from Finder) it shows its window.
#import <Foundation/Foundation.h>

#include <iostream>
#include <string>
#include <vector>

#import "AppCommands.h"
#import "AppWindow.h"

int main(int argc, const char* argv[]) {
  app::Settings settings;
  settings.extensionIdentifier = TUNNEL_EXTENSION_ID;
  settings.systemExtension = TUNNEL_SYSTEM_EXTENSION != 0;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Older systems pass a process serial number to an app opened from Finder.
    if (argument.rfind("-psn_", 0) != 0) arguments.push_back(argument);
  }
  int code = app::kExitOk;
  @autoreleasepool {
    code = arguments.empty() ? app::runWindow(settings)
                             : app::run(arguments, settings, std::cout, std::cerr);
  }
  std::cout.flush();
  return code;
}
