#include "connections/announced_upload.h"

#include <mutex>

namespace {

std::mutex g_announcedCsvUploadLock;
std::string g_announcedCsvUpload;
bool g_csvSaveRequested = false;

}  // namespace

void SetAnnouncedCsvUpload(const std::string& serial, bool save) {
    std::lock_guard<std::mutex> hold(g_announcedCsvUploadLock);
    g_announcedCsvUpload = serial;
    g_csvSaveRequested = save;
}

bool TakeAnnouncedCsvUpload(const std::string& serial) {
    std::lock_guard<std::mutex> hold(g_announcedCsvUploadLock);
    if (g_announcedCsvUpload.empty() || g_announcedCsvUpload != serial) return false;
    const bool save = g_csvSaveRequested;
    g_announcedCsvUpload.clear();
    g_csvSaveRequested = false;
    return save;
}

void ClearAnnouncedCsvUpload() {
    std::lock_guard<std::mutex> hold(g_announcedCsvUploadLock);
    g_announcedCsvUpload.clear();
    g_csvSaveRequested = false;
}
