// Forgets the kept upload removals when it is made and when it goes: a case that leaves one kept
// leaves nothing behind for the next.
#pragma once

#include "dataservice/kept_upload_removals.h"

namespace testing_support {

struct KeptRemovalsForgotten {
    KeptRemovalsForgotten() { ForgetKeptUploadRemovals(); }
    ~KeptRemovalsForgotten() { ForgetKeptUploadRemovals(); }
    KeptRemovalsForgotten(const KeptRemovalsForgotten&) = delete;
    KeptRemovalsForgotten& operator=(const KeptRemovalsForgotten&) = delete;
};

}  // namespace testing_support
