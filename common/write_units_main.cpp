// Writes the units of both programs for an installed tree, with the text that -install writes:
//   zol_write_units OUTPUT_DIRECTORY PROGRAM_DIRECTORY
#include <cstdio>
#include <fstream>
#include <string>

#include "common/systemd_unit.h"

namespace {

bool WriteUnit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (out) return true;
    std::fprintf(stderr, "zol_write_units: cannot write %s\n", path.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY PROGRAM_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    std::string programs = argv[2];
    if (programs.empty() || programs.back() != '/') programs += '/';
    const struct {
        const char* name;
        common::ServiceUnitOptions options;
    } units[] = {{"ZolServer", common::ZolServerUnitOptions()}, {"Pontrel", common::PontrelUnitOptions()}};
    for (const auto& u : units) {
        std::string text;
        if (!common::BuildServiceUnit(u.options, programs + u.name, text)) {
            std::fprintf(stderr, "zol_write_units: no unit can run %s%s\n", programs.c_str(), u.name);
            return 1;
        }
        if (!WriteUnit(out + "/" + u.name + ".service", text)) return 1;
    }
    return 0;
}
