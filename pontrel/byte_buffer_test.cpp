#include "byte_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Readable(const ByteBuffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.Peek()), buffer.ReadableBytes());
}

TEST(ByteBuffer, GrowthKeepsTheReadableBytesAndARefusedGrowthChangesNothing) {
    ByteBuffer buffer;
    EXPECT_EQ(buffer.Capacity(), 0u);
    ASSERT_TRUE(buffer.Append("abcd", 4));
    ASSERT_TRUE(buffer.EnsureWritable(20));
    EXPECT_GE(buffer.WritableBytes(), 20u);
    EXPECT_EQ(Readable(buffer), "abcd");
    const size_t capacity = buffer.Capacity();
    EXPECT_FALSE(buffer.EnsureWritable(ByteBuffer::kMaxCapacity));
    EXPECT_FALSE(buffer.EnsureWritable(size_t{1} << 40));
    EXPECT_EQ(buffer.Capacity(), capacity);
    EXPECT_EQ(Readable(buffer), "abcd");
}

TEST(ByteBuffer, AnEmptyBufferGrowsToExactlyTheRoomAskedFor) {
    ByteBuffer buffer(10);
    ASSERT_TRUE(buffer.EnsureWritable(300));
    EXPECT_EQ(buffer.Capacity(), 310u);
    EXPECT_EQ(buffer.PrependableBytes(), 10u);
    EXPECT_EQ(buffer.WritableBytes(), 300u);
    // Room that is there already is not added to.
    ASSERT_TRUE(buffer.EnsureWritable(20));
    EXPECT_EQ(buffer.Capacity(), 310u);
}

TEST(ByteBuffer, ConsumedBytesAreDroppedByTheReaderAloneUntilTheRoomIsNeeded) {
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.Append("0123456789", 10));
    const std::uint8_t* start = buffer.Peek();
    buffer.Retrieve(4);
    EXPECT_EQ(buffer.Peek(), start + 4);
    EXPECT_EQ(Readable(buffer), "456789");
    // The six readable bytes move to the front to make room for four more: no new block.
    const size_t capacity = buffer.Capacity();
    ASSERT_TRUE(buffer.Append("abcd", 4));
    EXPECT_EQ(buffer.Capacity(), capacity);
    EXPECT_EQ(buffer.Peek(), start);
    EXPECT_EQ(Readable(buffer), "456789abcd");
    // Bytes that must be kept make the block at least twice as large, so appending stays linear.
    ASSERT_TRUE(buffer.Append("e", 1));
    EXPECT_GE(buffer.Capacity(), 2 * capacity);
    EXPECT_EQ(Readable(buffer), "456789abcde");
}

TEST(ByteBuffer, EverythingConsumedPutsBothIndexesBackBehindThePrependableRoom) {
    ByteBuffer buffer(10);
    ASSERT_TRUE(buffer.Append("header-less", 11));
    buffer.Retrieve(5);
    buffer.Retrieve(100);
    EXPECT_EQ(buffer.ReadableBytes(), 0u);
    EXPECT_EQ(buffer.PrependableBytes(), 10u);
    ASSERT_TRUE(buffer.Append("payload", 7));
    const std::uint8_t* header = buffer.Prepend("\x82\x07", 2);
    EXPECT_EQ(header, buffer.Peek());
    EXPECT_EQ(Readable(buffer), "\x82\x07payload");
    EXPECT_EQ(buffer.PrependableBytes(), 8u);
}

TEST(ByteBuffer, ReleaseGivesTheBlockBackAndTheBufferIsAsNew) {
    ByteBuffer buffer(10);
    ASSERT_TRUE(buffer.Append("abc", 3));
    buffer.Release();
    EXPECT_EQ(buffer.Capacity(), 0u);
    EXPECT_EQ(buffer.ReadableBytes(), 0u);
    EXPECT_EQ(buffer.WritableBytes(), 0u);
    ASSERT_TRUE(buffer.Append("xyz", 3));
    EXPECT_EQ(buffer.PrependableBytes(), 10u);
    EXPECT_EQ(Readable(buffer), "xyz");
}

}  // namespace
