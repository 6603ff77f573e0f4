// Reading one integer from an ini file the way the Windows profile functions do: sections
// and keys match without regard to case, blanks around names and values are dropped, and a
// missing file, section or key gives the default.
#pragma once
#include <string>

int ReadIniInt(const std::string& path, const std::string& section, const std::string& key, int defaultValue);
