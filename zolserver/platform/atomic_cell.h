// A value that threads share, read and written only atomically (sequentially consistent unless a
// caller asks for less). Unlike std::atomic it has a trivial default constructor: a static table
// of cells is zero-filled by the loader and no constructor runs, or has to be evaluated by the
// compiler, for each of its entries, so the pages of a large table cost nothing until touched.
#pragma once

#include <atomic>
#include <type_traits>

namespace platform {

template <class T>
class AtomicCell {
    static_assert(std::is_trivially_copyable_v<T>, "a cell holds a plain value");

public:
    T load(std::memory_order order = std::memory_order_seq_cst) const { return Ref().load(order); }
    void store(T value, std::memory_order order = std::memory_order_seq_cst) { Ref().store(value, order); }
    T fetch_add(T delta, std::memory_order order = std::memory_order_seq_cst) {
        return Ref().fetch_add(delta, order);
    }
    T fetch_sub(T delta, std::memory_order order = std::memory_order_seq_cst) {
        return Ref().fetch_sub(delta, order);
    }

    // Two cells are equal when their values are at the moment each is read.
    friend bool operator==(const AtomicCell& a, const AtomicCell& b) { return a.load() == b.load(); }

    // Read and written only through the members above, by atomic references (a cell is never a
    // const object itself). Public only so that the cell stays an aggregate: a compiler zero-fills
    // a constant table of aggregates at once, but evaluates a constructor call for every entry of
    // any other class.
    alignas(std::atomic_ref<T>::required_alignment) T value_;

private:
    std::atomic_ref<T> Ref() const { return std::atomic_ref<T>(const_cast<T&>(value_)); }
};

}  // namespace platform
