// The listeners. Web clients and platform devices have an accept thread each: each accepted
// connection gets the lowest free connection number of its kind, its socket and peer address are
// filed under that number, and its session thread starts. The KT310 and set-top-box listeners
// are served by the device loop (connections/device_loop.h).
#pragma once

// The waits and the highest connection numbers are the environment's (platform/environment.h).

// The two accept threads; each takes its listener endpoint.
void WebClientAcceptThread(void* listener);
void NetDeviceAcceptThread(void* listener);
