// The four listeners and their accept threads: each accepted connection gets the lowest free
// connection number of its kind, its socket and peer address are filed under that number, and
// its session thread starts.
#pragma once

// The waits and the highest connection numbers are the environment's (platform/environment.h).

// The four accept threads; each takes its listener endpoint.
void WebClientAcceptThread(void* listener);
void NetDeviceAcceptThread(void* listener);
void KT310AcceptThread(void* listener);
void StbAcceptThread(void* listener);
