#include "byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

ByteBuffer::~ByteBuffer() { std::free(m_pData); }

bool ByteBuffer::EnsureWritable(std::size_t length) {
    if (WritableBytes() >= length) return true;
    const std::size_t readable = ReadableBytes();
    if (m_pData && m_nReader - m_nPrependRoom + WritableBytes() >= length) {
        std::memmove(m_pData + m_nPrependRoom, m_pData + m_nReader, readable);
        m_nReader = m_nPrependRoom;
        m_nWriter = m_nReader + readable;
        return true;
    }
    const std::size_t kept = m_nPrependRoom + readable;
    if (length > kMaxCapacity - kept) return false;
    std::size_t capacity = kept + length;
    if (readable > 0 && capacity < 2 * m_nCapacity) capacity = std::min(2 * m_nCapacity, kMaxCapacity);
    auto* block = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (!block) return false;
    if (readable > 0) std::memcpy(block + m_nPrependRoom, m_pData + m_nReader, readable);
    std::free(m_pData);
    m_pData = block;
    m_nCapacity = capacity;
    m_nReader = m_nPrependRoom;
    m_nWriter = m_nReader + readable;
    return true;
}

bool ByteBuffer::Append(const void* data, std::size_t length) {
    if (length == 0) return true;
    if (!EnsureWritable(length)) return false;
    std::memcpy(BeginWrite(), data, length);
    HasWritten(length);
    return true;
}

void ByteBuffer::Retrieve(std::size_t length) {
    if (length < ReadableBytes()) {
        m_nReader += length;
    } else {
        RetrieveAll();
    }
}

std::uint8_t* ByteBuffer::Prepend(const void* data, std::size_t length) {
    m_nReader -= length;
    std::memcpy(m_pData + m_nReader, data, length);
    return m_pData + m_nReader;
}

void ByteBuffer::Release() {
    std::free(m_pData);
    m_pData = nullptr;
    m_nCapacity = 0;
    m_nReader = m_nWriter = 0;
}
