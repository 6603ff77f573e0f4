// The thread procedures that serve accepted connections; each takes its CNetWork_KP endpoint,
// owns it for the life of the connection and deletes it at the end.
#pragma once

void WebClientSessionThread(void* endpoint);
