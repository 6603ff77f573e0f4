#include "dataservice/main_dispatcher.h"

// The device data service that serves these messages is not built yet: no message is taken, so
// the main loop drops each one (and its payload with it).
bool DispatchMainThreadMessage(const platform::ThreadMessage&) { return false; }
