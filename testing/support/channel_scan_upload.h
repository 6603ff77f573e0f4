// The upload the end-to-end cases of cut uploads send: a KT310 CSV history of one Channel Scan
// section with `rows` rows, by operator `user`, long enough to be cut while it is stored; and a
// payload as the definite-length block that carries it.
#pragma once

#include <string>

namespace testing_support {

inline std::string ChannelScanCsv(const std::string& user, int rows) {
    std::string text =
        "<Version>,V1.0.2.0\r\nMachine Type,KT3100\r\nSerial Num,KT3100000001\r\nOperator ID," + user +
        "\r\nDate,2024/3/5\r\nTime,09:05:00\r\nLevel Unit,dBmV\r\n\r\n[Content]\r\nChannel Scan\r\n\r\n"
        "[Channel Scan]\r\nNo.,Ch,Level/Power (dBmV),Audio.Level (dBmV)\r\n";
    for (int k = 1; k <= rows; ++k) text += std::to_string(k) + ",C1,10.5,1.5\r\n";
    return text + "\r\n";
}

// '#', the digit count, the length, the bytes, CR LF.
inline std::string DefiniteBlock(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload + "\r\n";
}

}  // namespace testing_support
