#include "connections/upload_direct_requests.h"

#include <atomic>

namespace {

std::atomic<bool (*)(int, int)> g_runRequest{nullptr};
std::atomic<bool (*)(int)> g_checkSpectrum{nullptr};

}  // namespace

void InstallUploadDirectRequests(const UploadDirectRequests& requests) {
    g_runRequest = requests.runRequest;
    g_checkSpectrum = requests.checkSpectrumSettings;
}

UploadDirectRequests CurrentUploadDirectRequests() { return {g_runRequest.load(), g_checkSpectrum.load()}; }
