#include "connections/netport_file_storage.h"

#include "core/log.h"

// The confined file storage is not built yet: nothing is written, and the caller answers that
// the file was not saved.
bool SaveReceivedFile(const std::string&, const char*, int) {
    WriteLog("ZolServer(文件保存) 设备文件保存功能不可用,文件未保存...");
    return false;
}
