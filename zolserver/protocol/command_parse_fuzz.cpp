// Received command lines, and definition texts, against the parser: it must neither crash nor
// read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "protocol/command_dictionary.h"
#include "protocol/command_interpreter.h"

namespace {

constexpr char kDefinitions[] =
    "receive_type = all;\n"
    "{inner float}\nfreq;\n{inner integer}\nn;\n{inner character}\nstr;\n{inner percent}\npct;\n"
    "{const}\nMAXimum = 100;\nMINimum = -5;\n"
    "{unit}\nK = 8;\nMHZ = 9;\nGHZ = 10;\nKHZ = 11;\nDB = 3;\n"
    "{command}\n"
    "100 = SYSTem:DATE?\n"
    "101 = [SOURce:]FREQuency <freq>,[<MAXimum|MINimum>]\n"
    "103 = *IDN?\n"
    "104 = MEASure<n>:POWer? [<pct>]\n"
    "105 = DEVice:NAME [<str>]\n"
    "113 = OPTional[:LEVel]:SET [<n|str>]\n"
    "114 = ROUTe:[CHANnel]:OPEN <n>,[<freq>]\n"
    "116 = STATe <ON=1|OFF=0>\n"
    "20318 = ZOLInstrument:SYNC:USER [<str>]\n"
    "20010 = ZOLWeb:DEVice:SELect [<int>]\n";

const Cdev_scpi& Dictionary() {
    static const Cdev_scpi* d = [] {
        auto* made = new Cdev_scpi;
        made->ParseDefinitionText(kDefinitions);
        return made;
    }();
    return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<ScpiParsedCommandRecord> out;
    Dictionary().ParseCommandText(out, input);
    out.clear();
    std::string line(input.substr(0, kMaxCommandLineBytes));
    line += "\r\n";
    Dictionary().ParseCommandText(out, line);
    for (const ScpiParsedCommandRecord& r : out) {
        if (r.commandCode == 0) __builtin_trap();  // every definition above has a code
    }
    Dictionary().SplitCommandText(input);
    MaskCommandLineForLog(input);

    // The same bytes as a definition file, then a few lines against what it defined.
    if (size < 4096) {
        Cdev_scpi defined;
        defined.ParseDefinitionText(input);
        std::string project;
        defined.ParseProjectText(input, project);
        for (const char* probe : {"A\r\n", "A:B? 1,2\r\n", "X1:Y 2.5K,MAX\r\n", ":SYST:DATE?\r\n"}) {
            std::vector<ScpiParsedCommandRecord> parsed;
            defined.ParseCommandText(parsed, probe);
        }
    }
    return 0;
}
