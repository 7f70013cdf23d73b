// vCByteBuffer: a growable byte block that keeps every byte from `size` through the extra byte
// behind `capacity` zero, so data[size] is always a NUL and the bytes in use read as a text.
//
// Sizes are worked out in 64 bits. A size whose block (capacity + 1 bytes) has no 32-bit form,
// and a block the general heap cannot give, are refused with std::bad_alloc before the buffer
// changes, as the general heap refuses: the largest capacity is 2^32 - 2. Every operation either
// completes or leaves the buffer as it was; only Reserve, Resize and WriteAt can raise it.
#pragma once

#include <cstddef>
#include <cstdint>

class vCByteBuffer
{
public:
    vCByteBuffer() = default;
    ~vCByteBuffer();
    vCByteBuffer(const vCByteBuffer&) = delete;
    vCByteBuffer& operator=(const vCByteBuffer&) = delete;

    void Reserve(uint32_t need);
    void Resize(uint32_t n);
    void WriteAt(uint32_t offset, const void* source, uint32_t length);
    void Clear();

    // The capacity Reserve(need) sets on a buffer of `capacity`: the larger of need and
    // capacity * 3 / 2, the growth stopping at the largest capacity; std::bad_alloc for a need
    // above it.
    static uint32_t GrownCapacity(uint32_t capacity, uint64_t need);

    // The function every buffer resizes its block with: std::realloc unless a test puts one of
    // its own in its place (null puts std::realloc back). It returns null when it fails.
    using ReallocateFunction = void* (*)(void* block, size_t bytes);
    static void SetReallocate(ReallocateFunction reallocate);

    unsigned char* GetData() const { return m_data; }
    uint32_t GetSize() const { return m_size; }
    uint32_t GetCapacity() const { return m_capacity; }

private:
    unsigned char* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};
