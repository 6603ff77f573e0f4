// Reads back the service log of a test's program directory.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The lines of "ZolServerLOG.txt" in `dir`, converted from GBK to UTF-8, without their time
// prefix and line end. A line without a well-formed prefix or CR LF end yields "<malformed>".
std::vector<std::string> ReadLogLines(const std::string& dir);
// The messages logged: the same lines, with a "... repeated N times" line read as N more of the
// message before it (the log counts a repeated line instead of writing it again).
std::vector<std::string> ReadLogMessages(const std::string& dir);

}  // namespace testing_support
