// The start-up thread: brings the service's subsystems up once, in order, after the main loop
// has started.
#pragma once

void StartupThreadProc();
