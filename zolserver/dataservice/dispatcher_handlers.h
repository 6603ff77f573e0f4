// The handlers of the main-thread dispatcher, which runs one of them for each message it takes;
// they answer and log through dataservice/handler_answers.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "connections/connection_busy.h"
#include "platform/atomic_cell.h"
#include "platform/thread_queue.h"

// Sets a busy flag for the life of the object.
class BusyFlag {
public:
    explicit BusyFlag(platform::AtomicCell<std::uint32_t>& flag) : flag_(flag) { flag_.store(1); }
    ~BusyFlag() { ReleaseBusy(flag_); }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

private:
    platform::AtomicCell<std::uint32_t>& flag_;
};

// The handlers of the work posted for a connection run while the dispatcher holds the
// connection's busy flag and has found the connection still the one that posted the work.
// The handlers of the download requests for connection `n`: 16 to 21 and 62 (firmware, channel
// tables, C-CMTS timing), 22 to 26 (user check, work orders), 27 to 30 (projects, upload admission).
void RunDownloadHandler(int n, int code);
void RunWorkOrderHandler(int n, int code);
void RunProjectHandler(int n, int code);
// Whether the user id of connection `n` is the one whose check succeeded on this connection; else
// the refusal's log line under `tag`.
bool ServesCheckedUser(int n, const char* tag);
// The steps 37 to 54 of a CSV history upload for connection `n` (dataservice/upload_step_arm.h).
void RunCsvUploadStep(int n, const platform::ThreadMessage& message, int code);
// The steps of the RX9 BIN (56 to 60), C-CMTS (61) and GIS (63 to 65) uploads.
void RunBinaryOrGisUploadStep(int n, const platform::ThreadMessage& message, int code);
// What they share: the "#111" of an answer without data, after its log line; a data block; a UTF-8
// text sent as a block in the system code page ("#111" when empty). SendDataBlock is true when
// the block went out whole.
void SendEmptyDataAnswer(int n, const char* tag);
bool SendDataBlock(int n, const char* tag, std::string_view payload);
void SendTextAnswer(int n, const char* tag, const std::string& utf8);

// The texts of WM_ZOL_SET_DEVICE_CATEGORY to WM_ZOL_STB_MAC_REGISTRATION for `connection`, trimmed:
// the category's id, name and function, the box's serial, type text and version, or the box's
// serial and MAC address. False after its line when the text is empty or cannot be read.
struct RegistrationFields {
    std::u16string first;
    std::u16string second;
    std::u16string third;
};
bool ReadRegistrationText(std::uint32_t message, int connection, const std::string& text, const char* tag,
                          RegistrationFields& fields);
// The handler of WM_ZOL_SET_DEVICE_CATEGORY and WM_ZOL_SET_STB_CATEGORY. A "#110" takes back what
// the command recorded.
void RunCategoryHandler(std::uint32_t message, int connection, const std::string& text);

// The handler of WM_ZOL_GIS_FILE_REQUEST for KT310 connection `n`: `what` 0 answers the change
// information, 1 the GIS file.
void RunGisFileHandler(int n, std::uint64_t what);

// The handlers of messages that name no live connection, run without its busy flag: the serial of
// a device whose connection has ended, outside a batch (WM_ZOL_DEVICE_OFFLINE, WM_ZOL_STB_OFFLINE,
// `tag` the message's), every device (WM_ZOL_ALL_DEVICES_OFFLINE; the dispatcher holds the flag it
// names), and the ping result for a Web client (WM_ZOL_PING_RESULT).
void RunOfflineHandler(const char* tag, const std::string& serial);
void RunAllDevicesOfflineHandler();
void RunPingResultHandler(const std::string& text, std::uint64_t client);
