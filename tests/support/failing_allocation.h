// Allocation failure on demand, for the tests of what a std::bad_alloc leaves behind.
//
// While a vtest::FailingAllocations lives, the byte buffer's realloc fails, and so does the
// allocation operator in a test file that replaces it with VTEST_REPLACE_OPERATOR_NEW() (once, at
// global scope): the string heap's chunks, large blocks and tables, the error records and the file
// layer's blocks then fail too. The first `spare` allocations still succeed, and so does every one
// of fewer than `smallestRefused` bytes.
//
// SweepAllocationFailures runs a sequence of calls plainly, then again for every call and every
// number of allocations it may make first, with the rest of that call's allocations failing.
#pragma once

#include "ve_bytebuffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace vtest {

struct AllocationGate
{
    bool armed = false;
    uint32_t spare = 0;
    uint32_t refused = 0;
    size_t smallestRefused = 0; // allocations of fewer bytes are not refused
};

inline AllocationGate g_allocationGate;

// The C library's heap behind the replaced operators, out of line (so that no compiler takes the
// operators' std::free for a mismatch with a new it can see).
void* RawAllocate(size_t bytes);
void RawRelease(void* block);

// Whether this allocation (of `bytes`, where known) must fail.
inline bool RefuseAllocation(size_t bytes = SIZE_MAX)
{
    AllocationGate& gate = g_allocationGate;
    if (!gate.armed || bytes < gate.smallestRefused)
        return false;
    if (gate.spare != 0)
    {
        --gate.spare;
        return false;
    }
    ++gate.refused;
    return true;
}

class FailingAllocations
{
public:
    explicit FailingAllocations(uint32_t spare = 0, size_t smallestRefused = 0)
    {
        g_allocationGate = {true, spare, 0, smallestRefused};
        vCByteBuffer::SetReallocate(&Reallocate);
    }
    ~FailingAllocations()
    {
        g_allocationGate.armed = false;
        vCByteBuffer::SetReallocate(nullptr);
    }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    uint32_t Refused() const { return g_allocationGate.refused; }

private:
    static void* Reallocate(void* block, size_t bytes)
    {
        return RefuseAllocation(bytes) ? nullptr : std::realloc(block, bytes);
    }
};

// `Run` is a fresh object under test with its calls: Run::kCalls, Call(i), Observe(), which
// describes everything a caller can see of it that does not differ from run to run, and Inside(),
// which adds what may (the addresses of its blocks). Call(i) itself must not allocate beyond what
// the object does. Every failing call must raise std::bad_alloc with Inside() as before it, or
// succeed as in the plain run; either way the sequence goes on (a failed call is made again) and
// must end as the plain run ended. Returns how many failing calls raised std::bad_alloc.
template <class Run>
uint32_t SweepAllocationFailures()
{
    std::vector<std::string> plain;
    {
        Run run;
        for (size_t i = 0; i < Run::kCalls; ++i)
        {
            run.Call(i);
            plain.push_back(run.Observe());
        }
    }
    uint32_t raised = 0;
    for (size_t i = 0; i < Run::kCalls; ++i)
    {
        for (uint32_t spare = 0;; ++spare)
        {
            SCOPED_TRACE(testing::Message() << "call " << i << " failing after " << spare << " allocations");
            Run run;
            for (size_t j = 0; j < i; ++j)
                run.Call(j);
            const std::string before = run.Inside();
            bool threw = false;
            uint32_t refused = 0;
            {
                FailingAllocations failing(spare);
                try
                {
                    run.Call(i);
                }
                catch (const std::bad_alloc&)
                {
                    threw = true;
                }
                refused = failing.Refused();
            }
            if (threw)
            {
                ++raised;
                EXPECT_EQ(run.Inside(), before);
                run.Call(i);
            }
            EXPECT_EQ(run.Observe(), plain[i]);
            for (size_t j = i + 1; j < Run::kCalls; ++j)
            {
                run.Call(j);
                EXPECT_EQ(run.Observe(), plain[j]) << "at call " << j;
            }
            if (refused == 0 || testing::Test::HasFailure())
                break;
        }
        if (testing::Test::HasFailure())
            break;
    }
    return raised;
}

} // namespace vtest

// The replaceable allocation operators (all but the aligned forms), failing on demand.
#define VTEST_REPLACE_OPERATOR_NEW()                                                                                   \
    void* operator new(std::size_t size)                                                                               \
    {                                                                                                                  \
        if (!vtest::RefuseAllocation(size))                                                                            \
            if (void* block = vtest::RawAllocate(size))                                                                \
                return block;                                                                                          \
        throw std::bad_alloc();                                                                                        \
    }                                                                                                                  \
    void* operator new[](std::size_t size) { return ::operator new(size); }                                            \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept                                              \
    {                                                                                                                  \
        return vtest::RefuseAllocation(size) ? nullptr : vtest::RawAllocate(size);                                     \
    }                                                                                                                  \
    void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }   \
    void operator delete(void* block) noexcept { vtest::RawRelease(block); }                                           \
    void operator delete[](void* block) noexcept { vtest::RawRelease(block); }                                         \
    void operator delete(void* block, std::size_t) noexcept { vtest::RawRelease(block); }                              \
    void operator delete[](void* block, std::size_t) noexcept { vtest::RawRelease(block); }                            \
    void operator delete(void* block, const std::nothrow_t&) noexcept { vtest::RawRelease(block); }                    \
    void operator delete[](void* block, const std::nothrow_t&) noexcept { vtest::RawRelease(block); }
