// How long a Web client may stay silent: this many consecutive waits of `waitMs` without any
// event end its connection. The service keeps 60 waits of 1000 ms; tests shorten the waits.
#pragma once

struct WebClientTiming {
    int waitMs = 1000;
    int idleWaits = 60;
};
extern WebClientTiming g_webClientTiming;
