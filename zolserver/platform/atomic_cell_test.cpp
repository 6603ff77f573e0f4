#include "platform/atomic_cell.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A large static table of cells runs no constructor: it is zero as the loader maps it.
static_assert(std::is_trivially_default_constructible_v<platform::AtomicCell<std::uint8_t>>);
static_assert(std::is_aggregate_v<platform::AtomicCell<std::uint32_t>>);
constinit platform::AtomicCell<std::uint32_t> g_cells[100000]{};

TEST(AtomicCell, AStaticTableStartsAtZero) {
    for (const auto& cell : g_cells) ASSERT_EQ(cell.load(), 0u);
}

TEST(AtomicCell, ConcurrentAddsAreAllCounted) {
    platform::AtomicCell<std::uint32_t> count{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) count.fetch_add(1);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(count.load(), 40000u);
    EXPECT_EQ(count.fetch_sub(40000), 40000u);
    EXPECT_TRUE(count == platform::AtomicCell<std::uint32_t>{});
}

}  // namespace
