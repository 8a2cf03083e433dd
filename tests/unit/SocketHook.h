// Every socket() of a test binary linked with SocketHook.cpp passes through it, so a test can
// give the provider's new sockets small buffers, as macOS gives a UDP socket.
#pragma once

namespace socket_hook {

// Each UDP socket made from now on asks for send and receive buffers of `bytes` (what the
// system then reports is the socket's own affair); 0 stops it.
void smallBuffers(int bytes);

}  // namespace socket_hook
