// What the download requests of a KT310-listener connection leave for the main thread's answer:
// the binary records that instruments read (channel tables, work-order data, autotest projects).
// Each holds its head fields as values and its rows already in their wire form, each row exactly
// its fixed size; the main thread builds the block from them (dataservice/download_blocks.h) and
// releases the rows once it has been sent. Empty records hold no memory.
#pragma once

#include <cstdint>
#include <vector>

using RecordBytes = std::vector<char>;

// Requests 19 and 21: one template (kind 300) or user (kind 200) channel table.
struct ChannelTableReply {
    std::uint32_t kind = 0;
    std::uint32_t rowCount = 0;
    // value4 to value8, then value9 and value10 in the order of the kind's head.
    std::int32_t parameters[7]{};
    RecordBytes rows;  // rowCount rows of 92 (template) or 148 (user) bytes
    std::uint32_t checksum = 0;

    bool operator==(const ChannelTableReply&) const = default;
};

// Requests 25 and 26: one work order and its projects.
struct WorkOrderDataRecord {
    std::int32_t workOrderId = 0;
    std::int32_t status = 0;
    char userId[20]{};
    std::int32_t createDate = 0;
    std::int32_t createTime = 0;
    std::uint32_t projectCount = 0;
    RecordBytes rows;  // projectCount rows of 836 bytes

    bool operator==(const WorkOrderDataRecord&) const = default;
};

// Request 27: a KT310 autotest project.
struct Kt310ProjectRecord {
    std::int32_t projectId = 0;
    char userId[20]{};
    char addressName[50]{};
    std::uint32_t createDate = 0;
    std::uint32_t createTime = 0;
    std::uint32_t limitFlag = 0;
    char limitName[20]{};
    char planName[10]{};
    std::uint32_t itemCount = 0;
    std::uint8_t itemCodes[256]{};
    std::uint32_t limitLineCount = 0;
    RecordBytes limitLines;  // limitLineCount rows of 160 bytes
    // The channel section's head: 200, the channel count and the plan's seven values.
    std::uint32_t channelCount = 0;
    std::int32_t planParameters[7]{};
    RecordBytes channels;  // channelCount rows of 148 bytes
    std::uint32_t channelChecksum = 0;
    RecordBytes items;  // itemCount rows of 408 bytes

    bool operator==(const Kt310ProjectRecord&) const = default;
};

// Request 28: an RX9 autotest project.
struct Rx9ProjectRecord {
    std::int32_t projectId = 0;
    char userId[20]{};
    std::uint32_t createDate = 0;
    std::uint32_t createTime = 0;
    std::uint32_t itemCount = 0;
    RecordBytes items;  // itemCount rows of 4012 bytes

    bool operator==(const Rx9ProjectRecord&) const = default;
};
