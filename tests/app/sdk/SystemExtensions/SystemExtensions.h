// The SystemExtensions calls the containing app makes, declared from their public documentation
// (signatures only) so the app compiles on Linux against GNUstep's Foundation. The tests link
// in-process fakes of them (tests/app/FakeSystem.mm).
#pragma once

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

// The queue requests answer on; Apple's header has it from libdispatch. The fakes define it.
typedef struct dispatch_queue_s* dispatch_queue_t;
#ifdef __cplusplus
extern "C"
#endif
    dispatch_queue_t
    dispatch_get_main_queue(void);

typedef NSInteger OSSystemExtensionRequestResult;
enum {
  OSSystemExtensionRequestCompleted = 0,
  OSSystemExtensionRequestWillCompleteAfterReboot = 1,
};

typedef NSInteger OSSystemExtensionReplacementAction;
enum {
  OSSystemExtensionReplacementActionCancel = 0,
  OSSystemExtensionReplacementActionReplace = 1,
};

extern NSString* const OSSystemExtensionErrorDomain;

@interface OSSystemExtensionProperties : NSObject
@end

@class OSSystemExtensionRequest;

@protocol OSSystemExtensionRequestDelegate <NSObject>
- (OSSystemExtensionReplacementAction)request:(OSSystemExtensionRequest*)request
                  actionForReplacingExtension:(OSSystemExtensionProperties*)existing
                                withExtension:(OSSystemExtensionProperties*)ext;
- (void)requestNeedsUserApproval:(OSSystemExtensionRequest*)request;
- (void)request:(OSSystemExtensionRequest*)request
    didFinishWithResult:(OSSystemExtensionRequestResult)result;
- (void)request:(OSSystemExtensionRequest*)request didFailWithError:(NSError*)error;
@end

// The system holds its delegate weakly; the fake's storage is the instance variables.
@interface OSSystemExtensionRequest : NSObject {
  NSString* identifier_;
  BOOL activation_;
  id<OSSystemExtensionRequestDelegate> delegate_;
}
+ (instancetype)activationRequestForExtension:(NSString*)identifier queue:(dispatch_queue_t)queue;
+ (instancetype)deactivationRequestForExtension:(NSString*)identifier queue:(dispatch_queue_t)queue;
@property(assign, nullable) id<OSSystemExtensionRequestDelegate> delegate;
@property(readonly) NSString* identifier;
@end

@interface OSSystemExtensionManager : NSObject
+ (instancetype)sharedManager;
- (void)submitRequest:(OSSystemExtensionRequest*)request;
@end

NS_ASSUME_NONNULL_END
