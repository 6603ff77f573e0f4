// A call that tells a thread which waits on something else (an event loop on its sockets) that
// another thread changed what it serves: a plain function and the value it is called with, so a
// table of millions of entries can hold one without constructing anything.
#pragma once

#include <cstdint>

namespace platform {

struct Notice {
    void (*notify)(std::uint64_t tag) = nullptr;
    std::uint64_t tag = 0;

    bool empty() const { return notify == nullptr; }
    void Give() const {
        if (notify != nullptr) notify(tag);
    }
};

}  // namespace platform
