#include "common/systemd_unit.h"

namespace common {
namespace {

bool Quote(const std::string& text, bool doubleDollar, std::string& quoted) {
    quoted.clear();
    if (text.empty()) return false;
    std::string out = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%' || (doubleDollar && c == '$')) out += c;
        out += c;
    }
    out += '"';
    quoted = std::move(out);
    return true;
}

}  // namespace

ServiceUnitOptions ZolServerUnitOptions() {
    ServiceUnitOptions options;
    options.description = "ZolServer";
    options.markerVariable = kZolServerServiceMarker;
    // Start-up waits for MySQL; on the same machine it should not have to.
    options.after = "mariadb.service mysql.service";
    options.startWaitsWithoutLimit = true;
    options.writesProgramDirectory = true;
    options.capacity =
        "# One host holds as many set-top boxes as it has descriptors: a held box costs about\n"
        "# 2.4 KiB of this service's memory and no thread, its socket about 4 KiB of the kernel's.\n"
        "# The unit allows 1048576 descriptors; the kernel's fs.nr_open and fs.file-max must\n"
        "# allow as many, and net.core.somaxconn and net.ipv4.tcp_max_syn_backlog cut the\n"
        "# listen backlog (65535 asked). Neither the unit nor the package sets the kernel's.\n";
    // Raw ICMP for the ping, ports below 1024 when configured, and a program directory that
    // root may not own.
    options.capabilities = "CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE";
    // AF_NETLINK: the network-alive test lists the interfaces.
    options.addressFamilies = "AF_UNIX AF_INET AF_INET6 AF_NETLINK";
    return options;
}

ServiceUnitOptions PontrelUnitOptions() {
    ServiceUnitOptions options;
    options.description = "Pontrel";
    options.markerVariable = kPontrelServiceMarker;
    options.capabilities = "CAP_NET_BIND_SERVICE";
    options.addressFamilies = "AF_UNIX AF_INET AF_INET6";
    return options;
}

bool QuoteExecStart(const std::string& programPath, std::string& quoted) {
    return Quote(programPath, true, quoted);
}

bool QuotePathSetting(const std::string& path, std::string& quoted) { return Quote(path, false, quoted); }

bool BuildServiceUnit(const ServiceUnitOptions& options, const std::string& programPath, std::string& unit) {
    unit.clear();
    if (programPath.empty() || programPath.front() != '/') return false;
    std::string execStart;
    if (!QuoteExecStart(programPath, execStart)) return false;
    std::string directory;
    if (!QuotePathSetting(programPath.substr(0, programPath.rfind('/') + 1), directory)) return false;

    std::string text = "[Unit]\nDescription=" + options.description + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target" + (options.after.empty() ? "" : " " + options.after) + "\n";
    text += "\n[Service]\n";
    text += "Type=notify\nNotifyAccess=main\n";
    text += "ExecStart=" + execStart + "\n";
    text += "Environment=" + options.markerVariable + "=1\n";
    text += "Restart=on-failure\nRestartSec=5s\n";
    if (options.startWaitsWithoutLimit) text += "TimeoutStartSec=infinity\n";
    // A descriptor or two per connection; the program raises its soft limit of descriptors to
    // this hard one.
    text += options.capacity;
    text += "TasksMax=infinity\nLimitNOFILE=1048576\n";
    text += "NoNewPrivileges=yes\nProtectSystem=strict\n";
    if (options.writesProgramDirectory) text += "ReadWritePaths=" + directory + "\n";
    text +=
        "ProtectHome=read-only\n"
        "PrivateTmp=yes\n"
        "PrivateDevices=yes\n"
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectControlGroups=yes\n"
        "RestrictSUIDSGID=yes\n"
        "RestrictRealtime=yes\n"
        "LockPersonality=yes\n";
    if (!options.capabilities.empty()) text += "CapabilityBoundingSet=" + options.capabilities + "\n";
    if (!options.addressFamilies.empty()) text += "RestrictAddressFamilies=" + options.addressFamilies + "\n";
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    unit = std::move(text);
    return true;
}

}  // namespace common
