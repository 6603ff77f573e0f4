// The running processes of the machine, as a process snapshot lists them.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The image name (the program file's name, without its directory) of every process that has one.
// False when the process list cannot be read or is empty.
bool ListProcessImageNames(std::vector<std::string>& names);

}  // namespace platform
