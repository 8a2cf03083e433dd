// The unified-logging calls the platform layer makes, declared from the
// platform's public documentation so the macOS backend compiles and runs here
// against the fake in FakeOsLog.cpp. Not shipped; on a Mac the system's header
// is used, where os_log_with_type is a macro that packs the arguments.
#pragma once

#include <cstdint>

struct os_log_s;
using os_log_t = os_log_s*;
using os_log_type_t = std::uint8_t;

inline constexpr os_log_type_t OS_LOG_TYPE_DEFAULT = 0x00;
inline constexpr os_log_type_t OS_LOG_TYPE_INFO = 0x01;
inline constexpr os_log_type_t OS_LOG_TYPE_DEBUG = 0x02;
inline constexpr os_log_type_t OS_LOG_TYPE_ERROR = 0x10;
inline constexpr os_log_type_t OS_LOG_TYPE_FAULT = 0x11;

extern "C" os_log_t os_log_create(const char* subsystem, const char* category);

// Stands in for the platform's macro: same arguments, checked here as a call.
extern "C" void fake_os_log_with_type(os_log_t log, os_log_type_t type, const char* format, ...);
#define os_log_with_type(log, type, format, ...) \
  fake_os_log_with_type(log, type, format, __VA_ARGS__)
