// The pooled string heap against glibc's malloc/realloc/free (and, in bench_stringheap_mimalloc,
// against mimalloc), and vCString against the same string code on those allocators and against
// std::string. Each workload's rows follow each other: Pooled, Glibc, Mimalloc, StdString. Run with
// --benchmark_min_time=0.2 or more for steady figures; compare rows of one run only.
#include "bench_workloads.h"
#include "ve_path.h"
#include "ve_string.h"
#include "ve_stringheap.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(VE_BENCH_MIMALLOC)
#include <mimalloc.h>
#endif

namespace {

struct Pooled
{
    static void* Allocate(uint32_t size) { return vCStringHeap::Allocate(size); }
    static void* Reallocate(void* block, uint32_t size) { return vCStringHeap::Reallocate(block, size); }
    static void Free(void* block) { vCStringHeap::Free(block); }
};

struct Glibc
{
    static void* Allocate(uint32_t size) { return std::malloc(size); }
    static void* Reallocate(void* block, uint32_t size) { return std::realloc(block, size); }
    static void Free(void* block) { std::free(block); }
};

#if defined(VE_BENCH_MIMALLOC)
struct Mimalloc
{
    static void* Allocate(uint32_t size) { return mi_malloc(size); }
    static void* Reallocate(void* block, uint32_t size) { return mi_realloc(block, size); }
    static void Free(void* block) { mi_free(block); }
};
#endif

// The output path and the message of std::string, for scale.
void StdStringOutputPath(benchmark::State& state)
{
    const std::string path(vbench::kInputPath);
    for (auto _ : state)
    {
        const size_t slash = path.find_last_of(vPathSeparator);
        const size_t dot = path.find_last_of('.');
        const std::string output = path.substr(0, slash + 1) + path.substr(slash + 1, dot - slash - 1) + "._xsnd";
        benchmark::DoNotOptimize(output.data());
    }
}

void StdStringMessage(benchmark::State& state)
{
    const std::string output =
        std::string(vbench::kInputPath).substr(0, std::string(vbench::kInputPath).size() - 4) + "._xsnd";
    for (auto _ : state)
    {
        const std::string message = "Cannot open/create the file \"" + output + "\".";
        benchmark::DoNotOptimize(message.data());
    }
}

void StdStringAppendPast255(benchmark::State& state)
{
    const std::string piece("0123456789ab");
    for (auto _ : state)
    {
        std::string text;
        for (int i = 0; i < 25; ++i)
            text.append(piece);
        benchmark::DoNotOptimize(text.data());
    }
}

void RegisterSized(const char* workload, const char* column, void (*run)(benchmark::State&, uint32_t), uint32_t size)
{
    const std::string name = std::string(workload) + "/" + std::to_string(size) + "/" + column;
    benchmark::RegisterBenchmark(name.c_str(), [run, size](benchmark::State& state) { run(state, size); });
}

// One sized workload for every allocator, row after row.
#define VE_BENCH_SIZED(name)                                                                                           \
    void name##Rows(const char* label, uint32_t size)                                                                  \
    {                                                                                                                  \
        RegisterSized(label, "Pooled", &vbench::name<Pooled>, size);                                                   \
        RegisterSized(label, "Glibc", &vbench::name<Glibc>, size);                                                     \
        VE_BENCH_MIMALLOC_ROW(RegisterSized(label, "Mimalloc", &vbench::name<Mimalloc>, size));                        \
    }

#if defined(VE_BENCH_MIMALLOC)
#define VE_BENCH_MIMALLOC_ROW(row) row
#else
#define VE_BENCH_MIMALLOC_ROW(row)
#endif

VE_BENCH_SIZED(Pair)
VE_BENCH_SIZED(Batch)
VE_BENCH_SIZED(GrowByOneBlock)

void RegisterRows()
{
    constexpr uint32_t kClassSizes[] = {8, 16, 32, 64, 128, 256};
    for (uint32_t size : kClassSizes)
        PairRows("Pair", size);
    for (uint32_t size : kClassSizes)
        BatchRows("Batch", size);
    for (uint32_t size : kClassSizes)
        GrowByOneBlockRows("GrowByOneBlock", size);
    // A pair above the largest class: the general heap behind the handle table.
    for (uint32_t size : {300u, 1000u, 4000u})
        PairRows("Large", size);

    benchmark::RegisterBenchmark("Mixed/Pooled", &vbench::Mixed<Pooled>);
    benchmark::RegisterBenchmark("Mixed/Glibc", &vbench::Mixed<Glibc>);
    VE_BENCH_MIMALLOC_ROW(benchmark::RegisterBenchmark("Mixed/Mimalloc", &vbench::Mixed<Mimalloc>));

    const vbench::StringRows pooled = vbench::MakeStringRows<vCString>();
    const vbench::StringRows* const rows[] = {
        &pooled,
        &vbench::kGlibcStringRows,
#if defined(VE_BENCH_MIMALLOC)
        &vbench::kMimallocStringRows
#endif
    };
    const char* const columns[] = {"Pooled", "Glibc", "Mimalloc"};
    const struct
    {
        const char* name;
        vbench::Row vbench::StringRows::*row;
        vbench::Row std;
    } workloads[] = {{"StringOutputPath", &vbench::StringRows::outputPath, &StdStringOutputPath},
                     {"StringMessage", &vbench::StringRows::message, &StdStringMessage},
                     {"StringAppendPast255", &vbench::StringRows::appendPast255, &StdStringAppendPast255}};
    for (const auto& workload : workloads)
    {
        for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
            benchmark::RegisterBenchmark((std::string(workload.name) + "/" + columns[i]).c_str(),
                                         rows[i]->*workload.row);
        benchmark::RegisterBenchmark((std::string(workload.name) + "/StdString").c_str(), workload.std);
    }
}

#if defined(VE_BENCH_MIMALLOC)
// The program links mimalloc behind the C and C++ libraries, so that malloc and the allocation
// operator stay theirs and mimalloc is reached only by its own names. A link that lets mimalloc
// take either over would turn the Glibc rows, or the general heap under the pooled heap's chunks
// and large blocks, into mimalloc; it is refused here rather than measured.
// mi_check_owned asks the thread's own heap; mi_is_in_heap_region would not do, as it answers
// false for every block in the 32-bit build.
bool AllocatorsAreSeparate()
{
    void* block = std::malloc(64);
    void* object = ::operator new(64);
    void* own = mi_malloc(64);
    const bool separate = !mi_check_owned(block) && !mi_check_owned(object) && mi_check_owned(own);
    std::free(block);
    ::operator delete(object);
    mi_free(own);
    return separate;
}

// A program that runs on mimalloc holds live blocks of most sizes, in pages that earlier blocks
// have filled; here mimalloc serves only the rows, so a row's page would hold nothing but the row's
// own block. Each free that empties a page then takes mimalloc's page-retire path (for a 16-byte
// pair about 60 more instructions than its fast path: 5.4 ns instead of 3.1), and a page that
// never held more than a few blocks has a short free list, whose end sends every few allocations
// down the slow path. Neither happens on every call in a long-running user. So before the rows
// every size up to 8 KiB fills a page's worth of blocks and gives back all but one, which stays
// until the program ends: the state mimalloc is in when it is the process's allocator.
void WarmMimalloc()
{
    constexpr uint32_t kLargestRowBlock = 8192;
    constexpr uint32_t kPageBytes = 64 * 1024;
    static void* blocks[kPageBytes / 8];
    for (uint32_t size = 8; size <= kLargestRowBlock; size += 8)
    {
        const uint32_t count = kPageBytes / size;
        for (uint32_t i = 0; i < count; ++i)
            blocks[i] = mi_malloc(size);
        for (uint32_t i = 1; i < count; ++i)
            mi_free(blocks[i]);
        benchmark::DoNotOptimize(blocks[0]);
    }
}
#endif

} // namespace

int main(int argc, char** argv)
{
#if defined(VE_BENCH_MIMALLOC)
    if (!AllocatorsAreSeparate())
    {
        std::fprintf(stderr, "bench: malloc or the allocation operator is mimalloc's in this program; "
                             "link mimalloc after the C and C++ libraries\n");
        return 1;
    }
    WarmMimalloc();
#endif
    RegisterRows();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
