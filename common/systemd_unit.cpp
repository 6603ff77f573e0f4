#include "common/systemd_unit.h"

namespace common {

bool QuoteExecStart(const std::string& programPath, std::string& quoted) {
    quoted.clear();
    if (programPath.empty()) return false;
    std::string text = "\"";
    for (char c : programPath) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        if (c == '\\' || c == '"') text += '\\';
        if (c == '%' || c == '$') text += c;
        text += c;
    }
    text += '"';
    quoted = std::move(text);
    return true;
}

bool BuildServiceUnit(const std::string& description, const std::string& programPath,
                      const std::string& markerVariable, std::string& unit) {
    unit.clear();
    std::string execStart;
    if (!QuoteExecStart(programPath, execStart)) return false;
    unit =
        "[Unit]\n"
        "Description=" +
        description +
        "\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "ExecStart=" +
        execStart +
        "\n"
        "Environment=" +
        markerVariable +
        "=1\n"
        "Restart=no\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return true;
}

}  // namespace common
