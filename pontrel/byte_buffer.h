// The relay's one buffer of bytes: what a socket received and has not consumed yet, the frame or
// answer being built for the browser, and the bytes a send could not hand to the kernel yet.
//
//   +-------------------+------------------+------------------+
//   | prependable bytes |  readable bytes  |  writable bytes  |
//   +-------------------+------------------+------------------+
//   0      <=      readerIndex   <=   writerIndex    <=     capacity
//
// Bytes are written behind the writer index (BeginWrite, then HasWritten) and consumed from the
// reader index (Peek, then Retrieve) by moving it, never by moving the bytes; once everything is
// consumed both indexes go back to the prependable room the buffer was made with, so a frame
// header can be written in front of bytes that were received (Prepend) and both sent as one.
// Growth leaves the new bytes unset: whoever asks for room writes it before anything reads it.
// The block is allocated only when room is first asked for, so a buffer never used costs nothing;
// until then (and after Release) both indexes and the capacity are 0.
#pragma once

#include <cstddef>
#include <cstdint>

class ByteBuffer {
public:
    // No block grows beyond this: nothing the relay builds or holds comes near it, so a request
    // for more is a fault to refuse rather than to try.
    static constexpr std::size_t kMaxCapacity = 0x7FFFFFFF;

    explicit ByteBuffer(std::size_t prependRoom = 0) : m_nPrependRoom(prependRoom) {}
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    std::size_t ReadableBytes() const { return m_nWriter - m_nReader; }
    std::size_t WritableBytes() const { return m_nCapacity - m_nWriter; }
    std::size_t PrependableBytes() const { return m_nReader; }
    // Bytes allocated; 0 when the buffer holds no block.
    std::size_t Capacity() const { return m_nCapacity; }

    std::uint8_t* Peek() { return m_pData + m_nReader; }
    const std::uint8_t* Peek() const { return m_pData + m_nReader; }
    std::uint8_t* BeginWrite() { return m_pData + m_nWriter; }

    // Makes room for `length` more bytes behind the readable ones: the readable bytes move to the
    // front when that makes the room, else the block grows (to exactly what is needed when nothing
    // is kept, to at least twice its size when bytes must be kept, so that appending stays linear).
    // False, and the buffer unchanged, when memory runs out or kMaxCapacity would be passed.
    bool EnsureWritable(std::size_t length);
    // The caller wrote `length` bytes at BeginWrite().
    void HasWritten(std::size_t length) { m_nWriter += length; }
    // Appends a copy of the bytes; false when there is no room for them.
    bool Append(const void* data, std::size_t length);
    // Consumes `length` readable bytes (all of them when `length` is larger).
    void Retrieve(std::size_t length);
    void RetrieveAll() { m_nReader = m_nWriter = m_pData ? m_nPrependRoom : 0; }
    // Writes `length` bytes right in front of the readable ones and makes them readable too;
    // `length` must not exceed PrependableBytes(). Returns the new start of the readable bytes.
    std::uint8_t* Prepend(const void* data, std::size_t length);
    // Frees the block; the buffer is then as new.
    void Release();

private:
    std::uint8_t* m_pData = nullptr;
    std::size_t m_nCapacity = 0;
    const std::size_t m_nPrependRoom;
    std::size_t m_nReader = 0;
    std::size_t m_nWriter = 0;
};
