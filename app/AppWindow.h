// The window shown when the app is opened with no command (from Finder).
#pragma once

#import "AppCommands.h"

namespace app {

// Runs the application until it quits.
int runWindow(const Settings& settings);

}  // namespace app
