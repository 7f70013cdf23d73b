#include "ve_bytebuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The block holds one byte more than the capacity, and its size must have a 32-bit form like
// every size of the library: the largest capacity is 2^32 - 2.
constexpr uint64_t kLargestCapacity = UINT32_MAX - 1;

void* SystemReallocate(void* block, size_t bytes) { return std::realloc(block, bytes); }

vCByteBuffer::ReallocateFunction g_reallocate = &SystemReallocate;

} // namespace

void vCByteBuffer::SetReallocate(ReallocateFunction reallocate)
{
    g_reallocate = reallocate != nullptr ? reallocate : &SystemReallocate;
}

vCByteBuffer::~vCByteBuffer()
{
    if (m_data != nullptr)
        std::memset(m_data, 0, m_size);
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

uint32_t vCByteBuffer::GrownCapacity(uint32_t capacity, uint64_t need)
{
    if (need > kLargestCapacity)
        throw std::bad_alloc();
    // Growth by half is a habit, not a need: near the limit it stops at the limit.
    const uint64_t grown = std::min<uint64_t>(uint64_t(capacity) * 3 / 2, kLargestCapacity);
    return static_cast<uint32_t>(std::max<uint64_t>(grown, need));
}

void vCByteBuffer::Reserve(uint32_t need)
{
    if (need <= m_capacity)
        return;
    const uint32_t capacity = GrownCapacity(m_capacity, need);
    // One byte more than the capacity, so data[size] is a NUL even when the buffer is full.
    void* block = g_reallocate(m_data, static_cast<size_t>(capacity) + 1);
    if (block == nullptr)
        throw std::bad_alloc(); // realloc kept the old block: the buffer is as it was
    m_data = static_cast<unsigned char*>(block);
    m_capacity = capacity;
    std::memset(m_data + m_size, 0, static_cast<size_t>(m_capacity) + 1 - m_size);
}

void vCByteBuffer::Resize(uint32_t n)
{
    if (n < m_size)
    {
        std::memset(m_data + n, 0, m_size - n);
    }
    else if (n > m_size)
    {
        Reserve(n);
        std::memset(m_data + m_size, 0, n - m_size);
    }
    m_size = n;
}

void vCByteBuffer::WriteAt(uint32_t offset, const void* source, uint32_t length)
{
    const uint64_t end = uint64_t(offset) + length;
    if (end > m_size)
    {
        // An end past 2^32 - 1 has no 32-bit size; refused before anything changes.
        if (end > kLargestCapacity)
            throw std::bad_alloc();
        Resize(static_cast<uint32_t>(end));
    }
    if (length != 0)
        std::memcpy(m_data + offset, source, length);
}

void vCByteBuffer::Clear()
{
    if (m_data != nullptr)
        std::memset(m_data, 0, m_size);
    m_size = 0;
}
