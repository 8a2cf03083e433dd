// The Core Foundation calls the platform layer makes, declared from the platform's public
// documentation so the macOS log backend compiles and runs here against the fake in
// FakeOsLog.cpp. Not shipped; on a Mac the system's header is used.
#pragma once

using UInt8 = unsigned char;
using UInt32 = unsigned int;
using Boolean = unsigned char;
using CFIndex = long;
using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFStringRef = const struct __CFString*;
using CFStringEncoding = UInt32;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

extern "C" {
extern const CFAllocatorRef kCFAllocatorDefault;
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
void CFRelease(CFTypeRef cf);
}
