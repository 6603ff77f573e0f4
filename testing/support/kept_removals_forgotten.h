// Forgets the kept upload removals and the lost sessions when it is made and when it goes: a case
// that leaves one kept leaves nothing behind for the next.
#pragma once

#include "core/lost_sessions.h"
#include "dataservice/kept_upload_removals.h"

namespace testing_support {

struct KeptRemovalsForgotten {
    KeptRemovalsForgotten() { Forget(); }
    ~KeptRemovalsForgotten() { Forget(); }
    static void Forget() {
        ForgetKeptUploadRemovals();
        ForgetLostSessions();
    }
    KeptRemovalsForgotten(const KeptRemovalsForgotten&) = delete;
    KeptRemovalsForgotten& operator=(const KeptRemovalsForgotten&) = delete;
};

}  // namespace testing_support
