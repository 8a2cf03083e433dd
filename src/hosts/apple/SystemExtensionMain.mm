// A system extension, unlike an app extension, is started as a program of its own: it gives its
// process to the Network Extension framework as early as it can, which then serves the system's
// requests on its own queues and creates the provider class Info.plist names for each tunnel.
#import <Foundation/Foundation.h>
#import <NetworkExtension/NetworkExtension.h>

#include <dispatch/dispatch.h>

int main() {
  @autoreleasepool {
    [NEProvider startSystemExtensionMode];
  }
  dispatch_main();
}
