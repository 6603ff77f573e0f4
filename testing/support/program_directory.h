// A test's program directory (the ini file, the log, the definitions): `dir` while the object
// lives, the one before it afterwards, whatever way the test ends.
#pragma once

#include <string>

#include "platform/environment.h"

namespace testing_support {

class ProgramDirectory {
public:
    explicit ProgramDirectory(const std::string& dir)
        : scope_([&dir](platform::Environment& e) { e.programDirectory = dir; }) {}

private:
    platform::ScopedEnvironment scope_;
};

}  // namespace testing_support
