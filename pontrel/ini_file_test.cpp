#include "ini_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "relay_service.h"

namespace {

std::string WriteTemp(const std::string& text) {
    char name[] = "/tmp/pontrel_ini_XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    std::ofstream(name) << text;
    return name;
}

struct PortCase {
    const char* name;
    const char* text;  // nullptr: no file at all
    uint16_t port;
};

class RelayPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(RelayPort, IsTheLow16BitsOfTheValueOr8888) {
    const PortCase& c = GetParam();
    std::string path = c.text ? WriteTemp(c.text) : std::string("/nonexistent/Pontrel.ini");
    EXPECT_EQ(ReadRelayPort(path), c.port);
    if (c.text) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPort,
    ::testing::Values(
        PortCase{"no_file", nullptr, 8888}, PortCase{"no_section", "[Other]\nPort=1\n", 8888},
        PortCase{"no_key", "[Pontrel]\nPorts=1\n", 8888}, PortCase{"plain", "[Pontrel]\nPort=9001\n", 9001},
        PortCase{"names_in_any_case_with_blanks", "; sample\n[ pontrel ]\r\n  PORT = 9002 \r\n", 9002},
        PortCase{"low_16_bits", "[Pontrel]\nPort=70000\n", 4464}, PortCase{"zero", "[Pontrel]\nPort=0\n", 0},
        PortCase{"negative", "[Pontrel]\nPort=-1\n", 65535},
        PortCase{"trailing_text", "[Pontrel]\nPort=12ab\n", 12},
        PortCase{"no_digits", "[Pontrel]\nPort=abc\n", 0},
        PortCase{"key_of_another_section", "[Pontrel]\nX=1\n[Next]\nPort=5\n", 8888},
        PortCase{"first_of_two", "[Pontrel]\nPort=7001\nPort=7002\n", 7001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, TheShippedSampleListensOn8888) {
    EXPECT_EQ(ReadRelayPort(std::string(PONTREL_SOURCE_DIR) + "/config/Pontrel.ini"), 8888);
}

}  // namespace
