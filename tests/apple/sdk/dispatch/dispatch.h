// The one libdispatch call the system extension's main makes, declared from its public
// documentation so that main compiles here; nothing links it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void dispatch_main(void);

#ifdef __cplusplus
}
#endif
