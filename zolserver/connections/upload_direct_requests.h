// What a CSV history upload runs on its own receive thread before it posts any step: the
// channel-id map (55) and duplicate check (31) of the request service, and the spectrum-setting
// check. The data service, a layer above, provides them and the start-up installs them; until
// then an upload that needs them fails with a log line.
#pragma once

struct UploadDirectRequests {
    // true when the request `code` for connection n succeeded
    bool (*runRequest)(int code, int n) = nullptr;
    // true when the file's spectrum settings agree with the upload's project
    bool (*checkSpectrumSettings)(int n) = nullptr;
};

// Installed once at start, before any listener opens.
void InstallUploadDirectRequests(const UploadDirectRequests& requests);
// What is installed (both null when nothing is).
UploadDirectRequests CurrentUploadDirectRequests();
