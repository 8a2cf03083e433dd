// The NetworkExtension classes the extension uses, declared from their public documentation
// (signatures only) so the adapter compiles on Linux against GNUstep's Foundation. The tests link
// in-process fakes of them (tests/apple/FakeNetworkExtension.mm).
//
// Instance variables are the fakes' storage: Debian's Objective-C runtime lays an object out from
// its @interface, so they cannot live in the implementation. The system's classes are opaque.
#pragma once

#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

typedef NSInteger NEProviderStopReason;
enum {
  NEProviderStopReasonNone = 0,
  NEProviderStopReasonUserInitiated = 1,
  NEProviderStopReasonProviderFailed = 2,
  NEProviderStopReasonNoNetworkAvailable = 3,
  NEProviderStopReasonUnrecoverableNetworkChange = 4,
  NEProviderStopReasonProviderDisabled = 5,
  NEProviderStopReasonAuthenticationCanceled = 6,
  NEProviderStopReasonConfigurationFailed = 7,
  NEProviderStopReasonIdleTimeout = 8,
  NEProviderStopReasonConfigurationDisabled = 9,
  NEProviderStopReasonConfigurationRemoved = 10,
  NEProviderStopReasonSuperceded = 11,
  NEProviderStopReasonUserLogout = 12,
  NEProviderStopReasonUserSwitch = 13,
  NEProviderStopReasonConnectionFailed = 14,
  NEProviderStopReasonSleep = 15,
  NEProviderStopReasonAppUpdate = 16,
};

@interface NEIPv6Route : NSObject {
  NSString* destinationAddress_;
  NSNumber* destinationNetworkPrefixLength_;
  NSString* gatewayAddress_;
}
- (instancetype)initWithDestinationAddress:(NSString*)address
                       networkPrefixLength:(NSNumber*)networkPrefixLength;
@property(readonly) NSString* destinationAddress;
@property(readonly) NSNumber* destinationNetworkPrefixLength;
@property(copy, nullable) NSString* gatewayAddress;
@end

@interface NEIPv6Settings : NSObject {
  NSArray* addresses_;
  NSArray* networkPrefixLengths_;
  NSArray* includedRoutes_;
}
- (instancetype)initWithAddresses:(NSArray<NSString*>*)addresses
             networkPrefixLengths:(NSArray<NSNumber*>*)networkPrefixLengths;
@property(readonly) NSArray<NSString*>* addresses;
@property(readonly) NSArray<NSNumber*>* networkPrefixLengths;
@property(copy, nullable) NSArray<NEIPv6Route*>* includedRoutes;
@end

@interface NETunnelNetworkSettings : NSObject {
  NSString* tunnelRemoteAddress_;
}
- (instancetype)initWithTunnelRemoteAddress:(NSString*)address;
@property(readonly) NSString* tunnelRemoteAddress;
@end

@interface NEPacketTunnelNetworkSettings : NETunnelNetworkSettings {
  NEIPv6Settings* IPv6Settings_;
  NSNumber* MTU_;
}
@property(copy, nullable) NEIPv6Settings* IPv6Settings;
@property(copy, nullable) NSNumber* MTU;
@end

@interface NEPacketTunnelFlow : NSObject {
  id fakeState_;
}
- (void)readPacketsWithCompletionHandler:(void (^)(NSArray<NSData*>* packets,
                                                   NSArray<NSNumber*>* protocols))completionHandler;
- (BOOL)writePackets:(NSArray<NSData*>*)packets withProtocols:(NSArray<NSNumber*>*)protocols;
@end

@interface NEProvider : NSObject
- (void)sleepWithCompletionHandler:(void (^)(void))completionHandler;
- (void)wake;
@end

// macOS 10.15 and later, declared by the class itself. Only the system extension's main calls
// it, and that is compiled here, not run: in a category, so the fakes need not define it.
@interface NEProvider (SystemExtension)
+ (void)startSystemExtensionMode;
@end

@interface NETunnelProvider : NEProvider {
  id fakeState_;
}
- (void)handleAppMessage:(NSData*)messageData
       completionHandler:(nullable void (^)(NSData* _Nullable responseData))completionHandler;
- (void)setTunnelNetworkSettings:(nullable NETunnelNetworkSettings*)tunnelNetworkSettings
               completionHandler:(nullable void (^)(NSError* _Nullable error))completionHandler;
@end

@interface NEPacketTunnelProvider : NETunnelProvider {
  NEPacketTunnelFlow* packetFlow_;
}
- (void)startTunnelWithOptions:(nullable NSDictionary<NSString*, id>*)options
             completionHandler:(void (^)(NSError* _Nullable error))completionHandler;
- (void)stopTunnelWithReason:(NEProviderStopReason)reason
           completionHandler:(void (^)(void))completionHandler;
@property(readonly) NEPacketTunnelFlow* packetFlow;
@end

NS_ASSUME_NONNULL_END

// The containing app's side (app/): the configuration it saves and the connection it starts.
NS_ASSUME_NONNULL_BEGIN

typedef NSInteger NEVPNStatus;
enum {
  NEVPNStatusInvalid = 0,
  NEVPNStatusDisconnected = 1,
  NEVPNStatusConnecting = 2,
  NEVPNStatusConnected = 3,
  NEVPNStatusReasserting = 4,
  NEVPNStatusDisconnecting = 5,
};

extern NSString* const NEVPNStatusDidChangeNotification;

@interface NEVPNProtocol : NSObject {
  NSString* serverAddress_;
}
@property(copy, nullable) NSString* serverAddress;
@end

@interface NETunnelProviderProtocol : NEVPNProtocol {
  NSString* providerBundleIdentifier_;
}
@property(copy, nullable) NSString* providerBundleIdentifier;
@end

@interface NEVPNConnection : NSObject {
  id fakeState_;
}
@property(readonly) NEVPNStatus status;
- (BOOL)startVPNTunnelWithOptions:(nullable NSDictionary<NSString*, NSObject*>*)options
                   andReturnError:(NSError**)error;
- (void)stopVPNTunnel;
- (void)fetchLastDisconnectErrorWithCompletionHandler:(void (^)(NSError* _Nullable error))handler;
@end

@interface NETunnelProviderSession : NEVPNConnection
- (BOOL)startTunnelWithOptions:(nullable NSDictionary<NSString*, id>*)options
                andReturnError:(NSError**)error;
- (void)stopTunnel;
@end

@interface NEVPNManager : NSObject {
  id fakeState_;
}
- (void)loadFromPreferencesWithCompletionHandler:(void (^)(NSError* _Nullable error))handler;
- (void)saveToPreferencesWithCompletionHandler:(nullable void (^)(NSError* _Nullable error))handler;
- (void)removeFromPreferencesWithCompletionHandler:
    (nullable void (^)(NSError* _Nullable error))handler;
@property(copy, nullable) NSString* localizedDescription;
@property(getter=isEnabled) BOOL enabled;
@property(strong, nullable) NEVPNProtocol* protocolConfiguration;
@property(readonly) NEVPNConnection* connection;
@end

@interface NETunnelProviderManager : NEVPNManager
+ (void)loadAllFromPreferencesWithCompletionHandler:
    (void (^)(NSArray<NETunnelProviderManager*>* _Nullable managers,
              NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
