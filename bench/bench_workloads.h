// The workloads of the heap benchmark, written once for every allocator and every string type.
//
// An allocator is a type with static Allocate(n), Reallocate(p, n) and Free(p) (the pooled heap,
// glibc, mimalloc); a string type is vCString or a copy of it compiled onto another allocator
// (bench_string_on_*.cpp). Each program registers the rows of one workload next to each other, so
// that one run prints the allocators side by side.
#pragma once

#include "ve_platform.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace vbench {

constexpr int kBatch = 100;

// One block taken and released at once: the hottest path of short-lived strings.
template <class A> void Pair(benchmark::State& state, uint32_t size)
{
    for (auto _ : state)
    {
        void* block = A::Allocate(size);
        benchmark::DoNotOptimize(block);
        A::Free(block);
    }
}

// A hundred blocks live at once, released in the order they were taken.
template <class A> void Batch(benchmark::State& state, uint32_t size)
{
    void* blocks[kBatch];
    for (auto _ : state)
    {
        for (auto& block : blocks)
            block = A::Allocate(size);
        benchmark::DoNotOptimize(blocks);
        for (void* block : blocks)
            A::Free(block);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Allocate, grow to twice the size, release: growth in place by one block for the pool.
template <class A> void GrowByOneBlock(benchmark::State& state, uint32_t size)
{
    for (auto _ : state)
    {
        void* block = A::Allocate(size);
        block = A::Reallocate(block, 2 * size);
        benchmark::DoNotOptimize(block);
        A::Free(block);
    }
}

// The three together, as strings live in the tool: short pairs, a set of strings that live a while,
// some of which grow, released out of order.
template <class A> void Mixed(benchmark::State& state)
{
    static constexpr uint32_t kSizes[] = {12, 40, 7, 90, 24, 160, 33, 3, 64, 250, 18, 129};
    constexpr int kLive = 24;
    void* live[kLive];
    for (auto _ : state)
    {
        for (int i = 0; i < kLive; ++i)
        {
            const uint32_t size = kSizes[i % 12];
            void* temporary = A::Allocate(size / 2 + 1);
            benchmark::DoNotOptimize(temporary);
            live[i] = A::Allocate(size);
            A::Free(temporary);
            if (i % 3 == 0)
                live[i] = A::Reallocate(live[i], size + 8);
        }
        benchmark::DoNotOptimize(live);
        for (int i = 0; i < kLive; i += 2)
            A::Free(live[i]);
        for (int i = 1; i < kLive; i += 2)
            A::Free(live[i]);
    }
    state.SetItemsProcessed(state.iterations() * kLive * 2);
}

// The strings the tool makes for one file, built the way the conversions build them: the output
// path from the input path (folder prefix, name without extension, extension), then the message
// that names it. S is the string type, with its path helpers and Concat found by overload.
template <class S> S OutputPathOf(const S& input)
{
    const char separatorText[] = {vPathSeparator, '\0'};
    const S prefix = HasSeparator(input) ? Concat(GetDirectory(input), separatorText) : S();
    const S stem = Concat(prefix, GetFileNameWithoutExtension(input));
    return Concat(stem, "._xsnd");
}

template <class S> void OutputPath(benchmark::State& state, const char* input)
{
    const S path(input);
    for (auto _ : state)
    {
        const S output = OutputPathOf(path);
        benchmark::DoNotOptimize(output.GetText());
    }
}

template <class S> void Message(benchmark::State& state, const char* input)
{
    const S path(input);
    const S output = OutputPathOf(path);
    for (auto _ : state)
    {
        const S message = Concat(Concat("Cannot open/create the file \"", output), "\".");
        benchmark::DoNotOptimize(message.GetText());
    }
}

// Appending 12-character pieces to an empty string until it holds 300 characters, crossing the
// 255-character form boundary and the largest class on the way.
template <class S> void AppendPast255(benchmark::State& state)
{
    const S piece("0123456789ab");
    for (auto _ : state)
    {
        S text;
        for (int i = 0; i < 25; ++i)
            text.Append(piece);
        benchmark::DoNotOptimize(text.GetText());
    }
}

using Row = void (*)(benchmark::State&);

// The string rows of one string type, handed from the file that compiles the string code onto an
// allocator to the program's main.
struct StringRows
{
    Row outputPath;
    Row message;
    Row appendPast255;
};

// An input path of the length users drop: a folder a few levels down and a long file name, with the
// platform's separator.
constexpr const char* kInputPath = vPathSeparator == '/'
                                       ? "/home/modder/games/sounds/ambient/forest_birds_morning.wav"
                                       : "C:\\Users\\modder\\Games\\Sounds\\Ambient\\forest_birds_morning.wav";

template <class S> StringRows MakeStringRows()
{
    return {[](benchmark::State& state) { OutputPath<S>(state, kInputPath); },
            [](benchmark::State& state) { Message<S>(state, kInputPath); },
            [](benchmark::State& state) { AppendPast255<S>(state); }};
}

extern const StringRows kGlibcStringRows;
#if defined(VE_BENCH_MIMALLOC)
extern const StringRows kMimallocStringRows;
#endif

} // namespace vbench
