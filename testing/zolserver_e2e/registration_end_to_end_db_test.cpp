// Instruments and set-top boxes register themselves with the built program over its own ports, as
// devices write the commands of the shipped definition files; the rows land in the zol and kt090
// databases of the test MariaDB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "program_run.h"
#include "running_service.h"
#include "test_mariadb.h"

namespace {

using testing_support::DeviceClient;
using testing_support::RunningService;

const std::string kOne = "#111\r\n";
const std::string kZero = "#110\r\n";

std::string Gbk(const std::string& utf8) { return platform::Utf8ToGbkLossy(utf8); }

std::string Digits(long value, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*ld", width, value);
    return text;
}

class RegistrationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        admin_ = zoltest::ConnectTestAdmin("zol");
        ASSERT_NE(admin_, nullptr) << "no test MariaDB";
        // Card types and serial numbers of this process alone: every service run holds the
        // instance lock, so no other run meets them.
        const long pid = static_cast<long>(getpid());
        kt310Type = 100 + static_cast<int>(pid % 3000) * 3;
        stbType = kt310Type + 1;
        unknownType = kt310Type + 2;
        digits_ = Digits(pid % 1000000, 6);
        RemoveRows();
        // Named as the devices classify themselves: a device confirms a type, it never renames one.
        ASSERT_TRUE(Run("INSERT INTO kt090.card_type VALUES ('" + std::to_string(kt310Type) +
                        "','KT310 analyzer','0','slm','KT310','1'),('" + std::to_string(stbType) +
                        "','Set-top box','0','stb','STB','2')"));
        std::string why;
        ASSERT_TRUE(service.Start(&why, ServerPortLines())) << why;
    }
    // Settings of the [ServerPort] section that a fixture adds to the service's ini.
    virtual std::string ServerPortLines() const { return std::string(); }
    void TearDown() override {
        EXPECT_TRUE(service.Stop());
        if (admin_ != nullptr) {
            RemoveRows();
            mysql_close(admin_);
        }
    }

    // Device `device` (0 to 9) of this run with the card type `type` in its characters 9 to 16; the
    // first character does not go into the device's name.
    std::string Serial(int device, int type, char first = '9') const {
        return first + digits_ + Digits(device, 1) + Digits(type, 8);
    }
    static std::string NameOf(const std::string& word, const std::string& serial) {
        return word + "-" + serial.substr(2, 6) + serial.substr(12, 4);
    }

    bool Run(const std::string& sql) const {
        std::string error;
        const bool ok = zoltest::RunSql(admin_, sql, &error);
        EXPECT_TRUE(ok) << sql << ": " << error;
        return ok;
    }
    // Every row of a one-column query, one per line.
    std::string Rows(const std::string& sql) const {
        std::string out;
        for (const std::string& row : zoltest::QueryColumn(admin_, sql))
            out += (out.empty() ? "" : "\n") + row;
        return out;
    }
    // The columns of the device rows of `serial`, '|'-joined, NULL shown as "null".
    std::string Device(const std::string& serial, const std::string& columns) const {
        return Rows("SELECT CONCAT_WS('|'," + Nullable(columns) + ") FROM zol.dev_list WHERE sz_sn='" +
                    serial + "'");
    }
    // The columns of the attribute row that the device row of `serial` links to.
    std::string Attributes(const std::string& serial, const std::string& columns) const {
        return Rows("SELECT CONCAT_WS('|'," + Nullable(columns) +
                    ") FROM zol.dev_extern e JOIN zol.dev_list d ON e.id=d.extern_id WHERE e.item=3000 AND "
                    "d.sz_sn='" +
                    serial + "'");
    }
    // A card type row: name, category, function word, device type and level.
    bool AddCardType(int id, const std::string& name, const std::string& function, const std::string& devType,
                     int level) const {
        return Run("INSERT INTO kt090.card_type VALUES ('" + std::to_string(id) + "','" + name + "','0','" +
                   function + "','" + devType + "','" + std::to_string(level) + "')");
    }
    std::string CardType(int id) const {
        return Rows("SELECT CONCAT_WS('|',name,czFunction,czDevType,level) FROM kt090.card_type WHERE Id='" +
                    std::to_string(id) + "'");
    }
    // Waits until the device row of `serial` has `status`.
    bool StatusBecomes(const std::string& serial, const std::string& status) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        while (std::chrono::steady_clock::now() < deadline) {
            if (Device(serial, "status") == status) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string ClassifyInstrument(DeviceClient& d, const std::string& name = "KT310 analyzer") const {
        return d.Ask("ZOLInstrument:CLASs " + std::to_string(kt310Type) + "," + name + ",slm");
    }
    // Classification and registration, as an instrument sends them after it connected.
    void RegisterInstrument(DeviceClient& d, const std::string& serial, const std::string& version = "V1.0") {
        ASSERT_TRUE(d.Connect(service.ports().kt310));
        ASSERT_EQ(ClassifyInstrument(d), kOne);
        ASSERT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + serial + "," + version), kOne);
    }

    RunningService service;
    int kt310Type = 0;
    int stbType = 0;
    int unknownType = 0;

private:
    static std::string Nullable(const std::string& columns) {
        std::string out;
        std::size_t start = 0;
        while (start <= columns.size()) {
            std::size_t comma = columns.find(',', start);
            if (comma == std::string::npos) comma = columns.size();
            out += (out.empty() ? "IFNULL(" : ",IFNULL(") + columns.substr(start, comma - start) + ",'null')";
            start = comma + 1;
        }
        return out;
    }
    void RemoveRows() const {
        const std::string mine = "sz_sn LIKE '_" + digits_ + "%'";
        Run("DELETE e FROM zol.dev_extern e JOIN zol.dev_list d ON e.id=d.extern_id WHERE d." + mine +
            ";DELETE FROM zol.dev_list WHERE " + mine + ";DELETE FROM kt090.card_type WHERE Id IN ('" +
            std::to_string(kt310Type) + "','" + std::to_string(stbType) + "','" +
            std::to_string(unknownType) + "')");
    }

    MYSQL* admin_ = nullptr;
    std::string digits_;
};

TEST_F(RegistrationEndToEnd, KnownInstrumentGetsOneRowAndFindsItAgainOnItsNextConnection) {
    const std::string serial = Serial(1, kt310Type);
    {
        DeviceClient d;
        RegisterInstrument(d, serial, "V1.0");
        EXPECT_EQ(
            Device(serial, "sz_remark,type,status,sz_ip,sz_ver_software,sz_mac,sz_ver_hardware,extern_id"),
            NameOf("slm", serial) + "|" + std::to_string(kt310Type) + "|1|127.0.0.1|V1.0|null|null|null");
        // The classification stored the category under its id; what the type had otherwise stays.
        EXPECT_EQ(CardType(kt310Type), "KT310 analyzer|slm|KT310|1");
    }
    const std::string id = Device(serial, "id");
    // Gone, the device is offline; back on a new connection with a new version, it finds its row.
    ASSERT_TRUE(StatusBecomes(serial, "0"));
    DeviceClient again;
    RegisterInstrument(again, serial, "V1.1");
    EXPECT_EQ(Device(serial, "id,status,sz_ver_software"), id + "|1|V1.1");

    // While it is online, another connection with its serial number is refused; it stays and may
    // ask again.
    DeviceClient twin;
    ASSERT_TRUE(twin.Connect(service.ports().kt310));
    ASSERT_EQ(ClassifyInstrument(twin), kOne);
    EXPECT_EQ(twin.Ask("ZOLI:REG Pelmora,slm," + serial + ",V9"), kZero);
    EXPECT_TRUE(service.Logged("(设备序列号:" + serial + ")已经有相同序列号的设备在线"));
    EXPECT_EQ(twin.Ask("ZOLI:REG Pelmora,slm," + serial + ",V9"), kZero) << "asked again";
    // The first connection goes on, and the refused one, which never registered, leaves the
    // device online as it goes (its end posts nothing).
    twin.Close();
    EXPECT_EQ(again.Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:5E"), kOne);
    EXPECT_EQ(Device(serial, "id,status,sz_ver_software,sz_mac"), id + "|1|V1.1|00:1A:2B:3C:4D:5E");

    // The first goes and the device is back at once on a new connection: the serial is free as
    // soon as the old connection has ended, and its offline mark comes before the new registration.
    again.Close();
    DeviceClient back;
    ASSERT_TRUE(back.Connect(service.ports().kt310));
    ASSERT_EQ(ClassifyInstrument(back), kOne);
    const auto closed = std::chrono::steady_clock::now();
    std::string answer;
    while ((answer = back.Ask("ZOLI:REG Pelmora,slm," + serial + ",V1.2")) == kZero &&
           std::chrono::steady_clock::now() - closed < std::chrono::seconds(2)) {
    }
    EXPECT_EQ(answer, kOne);
    EXPECT_EQ(back.Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:5F"), kOne);
    EXPECT_EQ(Device(serial, "id,status,sz_ver_software,sz_mac"), id + "|1|V1.2|00:1A:2B:3C:4D:5F");
}

TEST_F(RegistrationEndToEnd, RepeatedCommandsAndASecondDeviceOfTheSameName) {
    const std::string serial = Serial(1, kt310Type);
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    // The function word is compared as the table compares it; the connection keeps it in lower
    // case, so the same category in lower case is confirmed at once, with no database work.
    EXPECT_EQ(d.Ask("ZOLI:CLAS " + std::to_string(kt310Type) + ",KT310 analyzer,SLM"), kOne);
    EXPECT_EQ(CardType(kt310Type), "KT310 analyzer|slm|KT310|1");
    EXPECT_EQ(ClassifyInstrument(d), kOne);
    EXPECT_EQ(CardType(kt310Type), "KT310 analyzer|slm|KT310|1");
    // Another name for the type is refused; the type keeps its own.
    EXPECT_EQ(ClassifyInstrument(d, "KT310 meter"), kZero);
    EXPECT_EQ(CardType(kt310Type), "KT310 analyzer|slm|KT310|1");
    EXPECT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + serial + ",V1"), kOne);
    const std::string id = Device(serial, "id");
    // The same registration again, then with a new version: one row, the version follows.
    EXPECT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + serial + ",V1"), kOne);
    EXPECT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + serial + ",V2"), kOne);
    EXPECT_EQ(Device(serial, "id,sz_ver_software"), id + "|V2");

    // Another instrument whose serial number differs only where the name does not look.
    const std::string other = Serial(1, kt310Type, '8');
    DeviceClient e;
    RegisterInstrument(e, other);
    EXPECT_EQ(Device(other, "sz_remark"), NameOf("slm", serial) + "(1)");
    EXPECT_EQ(Device(serial, "sz_remark"), NameOf("slm", serial));
}

struct RefusedRegistration {
    const char* what;
    // The registration's parameters after the company name, made of the serial number.
    std::string (*parameters)(const std::string& serial);
    bool closed;  // the command itself refused it, and the connection ends
};

void PrintTo(const RefusedRegistration& c, std::ostream* os) { *os << c.what; }

class RefusedRegistrations : public RegistrationEndToEnd,
                             public ::testing::WithParamInterface<RefusedRegistration> {};

TEST_P(RefusedRegistrations, AnswerZeroAndWriteNoRow) {
    const RefusedRegistration& c = GetParam();
    const std::string serial = Serial(2, unknownType);
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    ASSERT_EQ(ClassifyInstrument(d), kOne);
    EXPECT_EQ(d.Ask("ZOLI:REG Pelmora," + c.parameters(serial)), kZero);
    if (c.closed) {
        EXPECT_TRUE(d.ClosedByService());
    }
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM zol.dev_list WHERE sz_sn LIKE '%" + serial.substr(1, 14) + "%'"),
              "0");
    EXPECT_EQ(CardType(unknownType), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRegistrations,
    ::testing::Values(
        RefusedRegistration{"unknown_card_type", [](const std::string& s) { return "slm," + s + ",V1"; },
                            false},
        RefusedRegistration{"fifteen_digits",
                            [](const std::string& s) { return "slm," + s.substr(1) + ",V1"; }, true},
        RefusedRegistration{"letter_in_serial",
                            [](const std::string& s) { return "slm," + s.substr(1) + "A,V1"; }, true},
        RefusedRegistration{"unknown_type_word", [](const std::string& s) { return "otdr," + s + ",V1"; },
                            true},
        RefusedRegistration{"three_parameters", [](const std::string& s) { return s + ",V1"; }, true}),
    [](const ::testing::TestParamInfo<RefusedRegistration>& info) { return std::string(info.param.what); });

TEST_F(RegistrationEndToEnd, UnknownCardTypeIsNamedInTheLog) {
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    ASSERT_EQ(ClassifyInstrument(d), kOne);
    EXPECT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + Serial(3, unknownType) + ",V1"), kZero);
    EXPECT_TRUE(service.Logged(
        "card_type库表中没有发现此类型的设备(设备类型号:" + std::to_string(unknownType) + ")异常错误..."));
    EXPECT_TRUE(service.Logged("ZolServer(KT310序列号注册) 操作数据库(TYPE_COMMONDEVICE_IDN)异常失败..."));
}

// A registration the main thread refuses leaves the connection as a refused registration does:
// unregistered, its serial number free for another connection.
TEST_F(RegistrationEndToEnd, RefusedRegistrationLeavesTheConnectionUnregistered) {
    const std::string serial = Serial(3, unknownType);
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    ASSERT_EQ(ClassifyInstrument(d), kOne);
    ASSERT_EQ(d.Ask("ZOLI:REG Pelmora,slm," + serial + ",V1"), kZero);

    // Once the type is known, another connection registers the serial number.
    ASSERT_TRUE(AddCardType(unknownType, "KT310", "slm", "KT310", 1));
    DeviceClient other;
    RegisterInstrument(other, serial);
    EXPECT_EQ(Device(serial, "status,sz_mac"), "1|null");

    // The refused connection may not write the device's attributes.
    EXPECT_EQ(d.Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:5E"), kZero);
    EXPECT_TRUE(d.ClosedByService());
    EXPECT_EQ(Device(serial, "status,sz_mac,extern_id"), "1|null|null");
}

// A classification the main thread refused is not confirmed at once when it comes again: it is
// tried again, and stored once the database takes it.
TEST_F(RegistrationEndToEnd, RefusedClassificationIsTriedAgain) {
    ASSERT_EQ(Rows("SELECT COUNT(*) FROM kt090.card_type WHERE czFunction='c-cmts'"), "0")
        << "the test needs a database without C-CMTS types";
    const std::string category = "ZOLI:CLAS " + std::to_string(unknownType) + ",CMTS head,c-cmts";
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    EXPECT_EQ(d.Ask(category), kZero);
    EXPECT_EQ(d.Ask(category), kZero);
    EXPECT_EQ(CardType(unknownType), "");

    ASSERT_TRUE(AddCardType(unknownType, "CMTS head", "c-cmts", "CCMTS", 3));
    EXPECT_EQ(d.Ask(category), kOne);
    EXPECT_EQ(CardType(unknownType), "CMTS head|c-cmts|CCMTS|3");
    // Stored, the same classification is confirmed at once.
    ASSERT_TRUE(
        Run("UPDATE kt090.card_type SET name='renamed' WHERE Id='" + std::to_string(unknownType) + "'"));
    EXPECT_EQ(d.Ask(category), kOne);
    EXPECT_EQ(CardType(unknownType), "renamed|c-cmts|CCMTS|3");
}

// A device may add a type it brings, never rename or re-purpose one that exists: not an
// instrument, not a set-top box before it registered. The row stays, the refusal is logged.
TEST_F(RegistrationEndToEnd, AnExistingCardTypeIsNeverRenamedOrRepurposed) {
    const std::string kt310 = std::to_string(kt310Type), stb = std::to_string(stbType);
    const struct {
        bool box;  // sent on the set-top-box port
        std::string line;
    } cases[] = {
        {false, "ZOLI:CLAS " + kt310 + ",RENAMED,slm"},
        {true, "ZOLI:CLAS " + kt310 + ",PWNED-STB,stb"},
        {true, "ZOLI:CLAS " + stb + ",PWNED-STB,stb"},
        {false, "ZOLI:CLAS " + stb + ",Set-top box,slm"},
    };
    for (const auto& c : cases) {
        DeviceClient d;
        ASSERT_TRUE(d.Connect(c.box ? service.ports().stb : service.ports().kt310));
        EXPECT_EQ(d.Ask(c.line), kZero) << c.line;
    }
    EXPECT_EQ(CardType(kt310Type), "KT310 analyzer|slm|KT310|1");
    EXPECT_EQ(CardType(stbType), "Set-top box|stb|STB|2");
    EXPECT_TRUE(service.Logged("设备类型(" + kt310 + ")已存在,设备所报名称或功能名称与之不同,不予修改..."));
    EXPECT_TRUE(service.Logged("设备类型(" + stb + ")已存在,设备所报名称或功能名称与之不同,不予修改..."));
    // The same type as it stands is confirmed, on either port; a new one is added.
    DeviceClient box;
    ASSERT_TRUE(box.Connect(service.ports().stb));
    EXPECT_EQ(box.Ask("ZOLI:CLAS " + stb + ",Set-top box,stb"), kOne);
    EXPECT_EQ(box.Ask("ZOLI:CLAS " + std::to_string(unknownType) + ",New box,stb"), kOne);
    EXPECT_EQ(CardType(unknownType), "New box|stb|STB|2");
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    EXPECT_EQ(ClassifyInstrument(d), kOne);
    EXPECT_EQ(CardType(kt310Type), "KT310 analyzer|slm|KT310|1");
}

struct AttributeCommand {
    std::string line;
    // A query over the device row (Device) or its attribute row (Attributes), and what it gives.
    bool attributeRow;
    const char* columns;
    std::string stored;
};

TEST_F(RegistrationEndToEnd, AttributeCommandsStoreWhatTheyCarry) {
    const std::string serial = Serial(4, kt310Type);
    DeviceClient d;
    RegisterInstrument(d, serial);
    const std::vector<AttributeCommand> commands = {
        {"ZOLInstrument:MAC:DEVice 00:1A:2B:3C:4D:5E", false, "sz_mac", "00:1A:2B:3C:4D:5E"},
        {"ZOLI:MAC:WIFI 00:11:22:33:44:55", true, "value2", "00:11:22:33:44:55"},
        {"ZOLI:MAC:CM 66-77-88-99-aa-bb", true, "value1", "66-77-88-99-aa-bb"},
        {"ZOLI:VERS:SOFT main,s1,s2,s3,s4,s5,s6,s7,s8", true,
         "value4,value5,value6,value7,value8,value9,value10,value11", "s1|s2|s3|s4|s5|s6|s7|s8"},
        {"ZOLI:VERS:HARD HW-A,HW-B,HW-C", true, "value12,value13", "HW-B|HW-C"},
        {"ZOLI:VERS:FIRM FW 2.1.0 build 7", true, "value3", "FW 2.1.0 build 7"},
        {"ZOLI:OPT OPT-A;OPT-C", true, "value14", "OPT-A;OPT-C"},
        {"ZOLI:CAL 2024-01-05,2025-01-05", true, "value15,value16", "2024-01-05|2025-01-05"},
    };
    for (const AttributeCommand& c : commands) {
        EXPECT_EQ(d.Ask(c.line), kOne) << c.line;
        EXPECT_EQ(c.attributeRow ? Attributes(serial, c.columns) : Device(serial, c.columns), c.stored)
            << c.line;
    }
    // One attribute row for all of them, linked from the device row; the main hardware version
    // sits in the device row.
    EXPECT_EQ(Device(serial, "sz_ver_hardware,status"), "HW-A|1");
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM zol.dev_extern e JOIN zol.dev_list d ON e.id=d.extern_id WHERE "
                   "d.sz_sn='" +
                   serial + "'"),
              "1");
    EXPECT_EQ(Attributes(serial, "parentid,value5,value17"), "null|s2|null");

    // The same value again is confirmed; a new one replaces the stored one.
    EXPECT_EQ(d.Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:5E"), kOne);
    EXPECT_EQ(d.Ask("ZOLI:MAC:DEV 00-1A-2B-3C-4D-5F"), kOne);
    EXPECT_EQ(Device(serial, "sz_mac"), "00-1A-2B-3C-4D-5F");
    EXPECT_EQ(d.Ask("ZOLI:CAL 2024-02-01,2025-02-01"), kOne);
    EXPECT_EQ(Attributes(serial, "value15,value16,value2"), "2024-02-01|2025-02-01|00:11:22:33:44:55");

    // Two commands in one write: each is answered, in order.
    ASSERT_TRUE(d.Write("ZOLI:MAC:WIFI 00:11:22:33:44:66\r\nZOLI:OPT OPT-B\r\n"));
    EXPECT_EQ(d.Read(12), kOne + kOne);
    EXPECT_EQ(Attributes(serial, "value2,value14"), "00:11:22:33:44:66|OPT-B");
}

// The date block: "#17", the year little-endian, month, day, hour, minute, second, CR LF.
TEST_F(RegistrationEndToEnd, DateBlockCarriesTheServiceTime) {
    DeviceClient d;
    RegisterInstrument(d, Serial(5, kt310Type));
    const std::time_t before = std::time(nullptr);
    const std::string block = d.Ask("ZOLInstrument:DATE?", 12);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(block.size(), 12u);
    EXPECT_EQ(block.substr(0, 3), "#17");
    EXPECT_EQ(block.substr(10), "\r\n");
    const auto byte = [&](int i) { return static_cast<int>(static_cast<unsigned char>(block[i])); };
    std::tm local{};
    local.tm_year = byte(3) + 256 * byte(4) - 1900;
    local.tm_mon = byte(5) - 1;
    local.tm_mday = byte(6);
    local.tm_hour = byte(7);
    local.tm_min = byte(8);
    local.tm_sec = byte(9);
    local.tm_isdst = -1;
    const std::time_t sent = std::mktime(&local);
    EXPECT_LE(before, sent);
    EXPECT_LE(sent, after);
    // The connection goes on.
    EXPECT_EQ(d.Ask("ZOLI:OPT none"), kOne);
}

struct RefusedAttribute {
    const char* what;
    bool registered;
    std::string line;
};

void PrintTo(const RefusedAttribute& c, std::ostream* os) { *os << c.what; }

class RefusedAttributes : public RegistrationEndToEnd,
                          public ::testing::WithParamInterface<RefusedAttribute> {};

TEST_P(RefusedAttributes, AnswerZeroCloseTheConnectionAndStoreNothing) {
    const RefusedAttribute& c = GetParam();
    const std::string serial = Serial(6, kt310Type);
    DeviceClient d;
    if (c.registered) {
        RegisterInstrument(d, serial);
    } else {
        ASSERT_TRUE(d.Connect(service.ports().kt310));
        ASSERT_EQ(ClassifyInstrument(d), kOne);
    }
    EXPECT_EQ(d.Ask(c.line), kZero);
    EXPECT_TRUE(d.ClosedByService());
    EXPECT_EQ(Device(serial, "sz_mac,sz_ver_hardware,extern_id"), c.registered ? "null|null|null" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAttributes,
    ::testing::Values(RefusedAttribute{"mac_before_registration", false, "ZOLI:MAC:DEV 00:1A:2B:3C:4D:5E"},
                      RefusedAttribute{"date_before_registration", false, "ZOLI:DATE?"},
                      RefusedAttribute{"mac_without_separators", true, "ZOLI:MAC:DEV 001A2B3C4D5E"},
                      RefusedAttribute{"two_hardware_versions", true, "ZOLI:VERS:HARD a,b"},
                      RefusedAttribute{"one_calibration_date", true, "ZOLI:CAL 2024-01-05"},
                      RefusedAttribute{"software_version_of_twenty_bytes", true,
                                       "ZOLI:VERS:SOFT a,b,c,d,e,f,g,h,12345678901234567890"}),
    [](const ::testing::TestParamInfo<RefusedAttribute>& info) { return std::string(info.param.what); });

TEST_F(RegistrationEndToEnd, SetTopBoxClassifiesAndRegistersThroughItsOwnPort) {
    const std::string serial = Serial(7, stbType);
    const std::string category = "ZOLI:CLAS " + std::to_string(stbType) + ",Set-top box,stb";
    const std::string registration = "ZOLI:REG Pelmora,stb," + serial + ",STB-1.0";
    {
        DeviceClient box;
        ASSERT_TRUE(box.Connect(service.ports().stb));
        EXPECT_EQ(box.Ask(category), kOne);
        EXPECT_EQ(CardType(stbType), "Set-top box|stb|STB|2");
        EXPECT_EQ(box.Ask(registration), kOne);
        EXPECT_EQ(Device(serial, "sz_remark,type,status,sz_ip,sz_ver_software,sz_mac,extern_id"),
                  NameOf("stb", serial) + "|" + std::to_string(stbType) + "|1|127.0.0.1|STB-1.0|null|null");

        // A second box with the same serial number while the first is online: refused, it stays
        // and asks again once the first has gone, and is registered at once.
        DeviceClient twin;
        ASSERT_TRUE(twin.Connect(service.ports().stb));
        EXPECT_EQ(twin.Ask(registration), kZero);
        EXPECT_EQ(twin.Ask(registration), kZero);
        box.Close();
        const auto closed = std::chrono::steady_clock::now();
        std::string answer;
        while ((answer = twin.Ask(registration)) == kZero &&
               std::chrono::steady_clock::now() - closed < std::chrono::seconds(2)) {
        }
        EXPECT_EQ(answer, kOne);
        EXPECT_EQ(Device(serial, "status"), "1") << "its offline mark came before the twin's registration";
    }
    const std::string id = Device(serial, "id");
    ASSERT_TRUE(StatusBecomes(serial, "0"));
    DeviceClient again;
    ASSERT_TRUE(again.Connect(service.ports().stb));
    EXPECT_EQ(again.Ask("ZOLI:REG Pelmora,stb," + serial + ",STB-1.1"), kOne);
    EXPECT_EQ(Device(serial, "id,status,sz_ver_software"), id + "|1|STB-1.1");

    // A box whose card type nobody knows.
    const std::string stranger = Serial(8, unknownType);
    EXPECT_EQ(again.Ask("ZOLI:REG Pelmora,stb," + stranger + ",STB-1.0"), kZero);
    EXPECT_EQ(Device(stranger, "id"), "");
}

TEST_F(RegistrationEndToEnd, SetTopBoxMacIsStoredAfterRegistrationOnly) {
    const std::string serial = Serial(6, stbType);
    DeviceClient early;
    ASSERT_TRUE(early.Connect(service.ports().stb));
    EXPECT_EQ(early.Ask("ZOLStb:MAC 00:1A:2B:3C:4D:5E"), kZero);

    DeviceClient box;
    ASSERT_TRUE(box.Connect(service.ports().stb));
    ASSERT_EQ(box.Ask("ZOLI:REG Pelmora,stb," + serial + ",STB-1.0"), kOne);
    EXPECT_EQ(box.Ask("ZOLStb:MAC 00:1A:2B:3C:4D:5E"), kOne);
    EXPECT_EQ(Device(serial, "status,sz_mac"), "1|00:1A:2B:3C:4D:5E");
    // The same address again, then a new one: the column follows.
    EXPECT_EQ(box.Ask("ZOLStb:MAC 00:1A:2B:3C:4D:5E"), kOne);
    EXPECT_EQ(box.Ask("ZOLStb:MAC 66-77-88-99-aa-bb"), kOne);
    EXPECT_EQ(Device(serial, "status,sz_mac"), "1|66-77-88-99-aa-bb");
    // Not an address: refused, the stored one stays.
    EXPECT_EQ(box.Ask("ZOLStb:MAC 66778899aabb"), kZero);
    EXPECT_EQ(Device(serial, "sz_mac"), "66-77-88-99-aa-bb");
}

TEST_F(RegistrationEndToEnd, RefusedSetTopBoxRegistrationLeavesTheBoxUnregistered) {
    const std::string serial = Serial(5, unknownType);
    const std::string registration = "ZOLI:REG Pelmora,stb," + serial + ",STB-1.0";
    DeviceClient box;
    ASSERT_TRUE(box.Connect(service.ports().stb));
    ASSERT_EQ(box.Ask(registration), kZero);

    ASSERT_TRUE(AddCardType(unknownType, "STB", "stb", "STB", 2));
    DeviceClient other;
    ASSERT_TRUE(other.Connect(service.ports().stb));
    EXPECT_EQ(other.Ask(registration), kOne);
    EXPECT_EQ(box.Ask("ZOLStb:MAC 00:1A:2B:3C:4D:5E"), kZero);
    EXPECT_EQ(Device(serial, "status,sz_mac"), "1|null");
    EXPECT_EQ(other.Ask("ZOLStb:MAC 00:1A:2B:3C:4D:5F"), kOne);
    EXPECT_EQ(Device(serial, "status,sz_mac"), "1|00:1A:2B:3C:4D:5F");
}

// GBK from the device, UTF-8 in MySQL: simplified and traditional characters, among them some whose
// second byte is an ASCII letter or a backslash.
TEST_F(RegistrationEndToEnd, GbkTextReadsBackAsUtf8) {
    const std::string serial = Serial(9, kt310Type);
    DeviceClient d;
    ASSERT_TRUE(d.Connect(service.ports().kt310));
    // A type the device brings is added under its name.
    ASSERT_EQ(d.Ask("ZOLI:CLAS " + std::to_string(unknownType) + "," + Gbk("有线電視測試儀") + ",slm"), kOne);
    ASSERT_EQ(d.Ask("ZOLI:REG " + Gbk("佩尔莫拉公司") + ",slm," + serial + "," + Gbk("版本測試一")), kOne);
    ASSERT_EQ(d.Ask("ZOLI:VERS:FIRM " + Gbk("韌體版本乗2.1")), kOne);
    ASSERT_EQ(d.Ask("ZOLI:OPT " + Gbk("選件:態")), kOne);
    EXPECT_EQ(CardType(unknownType), "有线電視測試儀|slm|KT310|1");
    EXPECT_EQ(Device(serial, "sz_ver_software"), "版本測試一");
    EXPECT_EQ(Rows("SELECT HEX(sz_ver_software) FROM zol.dev_list WHERE sz_sn='" + serial + "'"),
              "E78988E69CACE6B8ACE8A9A6E4B880");
    EXPECT_EQ(Attributes(serial, "value3,value14"), "韌體版本乗2.1|選件:態");

    // A set-top box's version too; its type, named so, is confirmed by the same name in GBK.
    ASSERT_TRUE(Run("UPDATE kt090.card_type SET name='機頂盒' WHERE Id='" + std::to_string(stbType) + "'"));
    const std::string box = Serial(0, stbType);
    DeviceClient stb;
    ASSERT_TRUE(stb.Connect(service.ports().stb));
    EXPECT_EQ(stb.Ask("ZOLI:CLAS " + std::to_string(stbType) + "," + Gbk("機頂盒") + ",stb"), kOne);
    EXPECT_EQ(stb.Ask("ZOLI:REG Pelmora,stb," + box + "," + Gbk("軟體一")), kOne);
    EXPECT_EQ(Device(box, "sz_ver_software"), "軟體一");
    EXPECT_EQ(CardType(stbType), "機頂盒|stb|STB|2");
}

// Peers that would keep the service from serving others: connections that never register, a
// set-top box whose command arrives in two pieces or carries text that is no GBK. One service with
// a registration limit of three seconds serves them all.
class HostilePeers : public RegistrationEndToEnd {
protected:
    std::string ServerPortLines() const override { return "RegisterTimeOut=3\r\n"; }
};

// A connection opened and left silent.
class SilentConnection {
public:
    explicit SilentConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;
    bool ok() const { return fd_ >= 0; }
    // True when the service closes it, with nothing sent, before `deadline`.
    bool ClosedBefore(std::chrono::steady_clock::time_point deadline) const {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
        char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
};

TEST_F(HostilePeers, SilentConnectionsSplitCommandsAndTextThatIsNoGbk) {
    // Descriptors for a full table of silent connections and the devices beside them.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 1200u);

    {
        SCOPED_TRACE("a full table of connections that never register");
        const std::string serial = Serial(1, kt310Type);
        DeviceClient registered;
        RegisterInstrument(registered, serial);
        std::vector<std::unique_ptr<SilentConnection>> silent;
        for (int i = 0; i < 1000; ++i) {
            silent.push_back(std::make_unique<SilentConnection>(service.ports().kt310));
            ASSERT_TRUE(silent.back()->ok()) << i;
        }
        SilentConnection silentBox(service.ports().stb);
        ASSERT_TRUE(silentBox.ok());
        // Each is closed once its time has passed; the registered device keeps its connection.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(testing_support::ProcessWaitMs());
        for (std::size_t i = 0; i < silent.size(); ++i) ASSERT_TRUE(silent[i]->ClosedBefore(deadline)) << i;
        EXPECT_TRUE(silentBox.ClosedBefore(deadline));
        EXPECT_TRUE(
            service.Logged("ZolServer(KT310设备) "
                           "KT310设备(IP地址:127.0.0.1)连接后3秒内没有完成注册被ZolServer服务器断开连接..."));
        EXPECT_TRUE(service.Logged(
            "ZolServer(广电机顶盒(STB)设备) "
            "广电机顶盒(STB)设备(IP地址:127.0.0.1)连接后3秒内没有完成注册被ZolServer服务器断开连接..."));
        EXPECT_EQ(registered.Ask("ZOLI:MAC:DEV 00:1A:2B:3C:4D:5E"), kOne);
        // A new device is served.
        DeviceClient next;
        RegisterInstrument(next, Serial(2, kt310Type));
        EXPECT_EQ(Device(Serial(2, kt310Type), "status"), "1");
    }
    {
        SCOPED_TRACE("a set-top-box command in two pieces");
        const std::string serial = Serial(3, stbType);
        DeviceClient box;
        ASSERT_TRUE(box.Connect(service.ports().stb));
        const std::string category = "ZOLI:CLAS " + std::to_string(stbType) + ",Set-top box,stb\r\n";
        const std::string registration = "ZOLI:REG Pelmora,stb," + serial + ",STB-1.0\r\n";
        for (const std::string& command : {category, registration}) {
            const std::size_t half = command.size() / 2;
            ASSERT_TRUE(box.Write(command.substr(0, half)));
            // Time for the first piece to be read on its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(box.Write(command.substr(half)));
            EXPECT_EQ(box.Read(6), kOne) << command;
        }
        EXPECT_EQ(Device(serial, "status,sz_ver_software"), "1|STB-1.0");
    }
    {
        SCOPED_TRACE("set-top-box text that is no GBK");
        const std::string serial = Serial(4, stbType);
        DeviceClient box;
        ASSERT_TRUE(box.Connect(service.ports().stb));
        // 0x81 0x20: a lead byte without a trail byte; 0xFF: no GBK byte at all.
        for (const std::string& version : {std::string("V\x81 1"), std::string("V\xFF")}) {
            EXPECT_EQ(box.Ask("ZOLI:REG Pelmora,stb," + serial + "," + version), kZero) << version;
            EXPECT_EQ(Device(serial, "id"), "");
        }
        EXPECT_TRUE(service.Logged("ZolServer(广电机顶盒(STB)设置仪器注册信息) 线程解析相关参数异常失败..."));
        // The box is not registered, so it may try again with text that is GBK.
        EXPECT_EQ(box.Ask("ZOLI:REG Pelmora,stb," + serial + "," + Gbk("軟體一")), kOne);
        EXPECT_EQ(Device(serial, "sz_ver_software"), "軟體一");
    }
}

}  // namespace

namespace {

// The alarm payload of a box: head word, serial, record count, 18-byte channel records.
std::string AlarmPayload(const std::string& serial, const std::vector<std::vector<int>>& records) {
    std::string p(28 + 18 * records.size(), '\0');
    p[0] = 1;
    serial.copy(&p[4], std::min<std::size_t>(serial.size(), 20));
    p[24] = static_cast<char>(records.size());
    for (std::size_t r = 0; r < records.size(); ++r) {
        for (std::size_t i = 0; i < records[r].size(); ++i)
            p[28 + 18 * r + i] = static_cast<char>(records[r][i]);
    }
    return p;
}

std::string Block(const std::string& payload) {
    const std::string length = std::to_string(payload.size());
    return "#" + std::to_string(length.size()) + length + payload + "\r\n";
}

}  // namespace

TEST_F(RegistrationEndToEnd, SetTopBoxAlarmsAreStoredForTheRegisteredBoxOnly) {
    const std::string serial = Serial(7, stbType);
    Run("DELETE FROM stb.alarm_stb_chan WHERE stb_sn='" + serial +
        "';DELETE FROM stb.alarm_stb WHERE stb_sn='" + serial + "'");
    const std::string channels =
        "SELECT CONCAT_WS('|',chan_no,dtv_power,mer,ber_prev,ber_post,snr,evm) FROM "
        "stb.alarm_stb_chan WHERE stb_sn='" +
        serial + "' ORDER BY chan_no";
    DeviceClient early;
    ASSERT_TRUE(early.Connect(service.ports().stb));
    ASSERT_TRUE(early.Write(Block(AlarmPayload(serial, {{1, 0, 9, 9, 9, 9, 9, 9}}))));
    EXPECT_EQ(early.Read(6), kZero);

    DeviceClient box;
    ASSERT_TRUE(box.Connect(service.ports().stb));
    ASSERT_EQ(box.Ask("ZOLI:REG Pelmora,stb," + serial + ",STB-1.0"), kOne);
    // Whole.
    ASSERT_TRUE(box.Write(Block(AlarmPayload(serial, {{1, 0, 10, 11, 12, 13, 14, 15}}))));
    EXPECT_EQ(box.Read(6), kOne);
    EXPECT_EQ(Rows(channels), "1|10|11|12|13|14|15");
    // In pieces.
    const std::string pieces = Block(AlarmPayload(serial, {{2, 0, 20, 21, 22, 23, 24, 25}}));
    ASSERT_TRUE(box.Write(pieces.substr(0, 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(box.Write(pieces.substr(2, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(box.Write(pieces.substr(22)));
    EXPECT_EQ(box.Read(6), kOne);
    // Two in one write: the second updates channel 1.
    ASSERT_TRUE(box.Write(Block(AlarmPayload(serial, {{3, 0, 30, 31, 32, 33, 34, 35}})) +
                          Block(AlarmPayload(serial, {{1, 0, 200, 1, 2, 3, 4, 5}}))));
    EXPECT_EQ(box.Read(12), kOne + kOne);
    EXPECT_EQ(Rows(channels), "1|200|1|2|3|4|5\n2|20|21|22|23|24|25\n3|30|31|32|33|34|35");
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM stb.alarm_stb WHERE stb_sn='" + serial + "'"), "1");
    // A block for another box's serial writes nothing.
    const std::string other = Serial(8, stbType);
    ASSERT_TRUE(box.Write(Block(AlarmPayload(other, {{1, 0, 1, 1, 1, 1, 1, 1}}))));
    EXPECT_EQ(box.Read(6), kZero);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM stb.alarm_stb WHERE stb_sn='" + other + "'"), "0");
    EXPECT_TRUE(service.Logged("与注册的设备序列号(" + serial + ")不一致..."));
    Run("DELETE FROM stb.alarm_stb_chan WHERE stb_sn='" + serial +
        "';DELETE FROM stb.alarm_stb WHERE stb_sn='" + serial + "'");
}

// Before any export of the run: the defaults of the change information, and the bare head.
TEST_F(RegistrationEndToEnd, GisAnswersBeforeAnyExport) {
    DeviceClient d;
    RegisterInstrument(d, Serial(9, kt310Type));
    EXPECT_EQ(d.Ask("ZOLG:FILE:CHEC?", 58), "#252" + std::string(20, '\0') + std::string(32, '0') + "\r\n");
    EXPECT_EQ(d.Ask("ZOLG:FILE:DATA?", 287), "#3280" + std::string(280, '\0') + "\r\n");
}
