// The part of ve_platform.h that the C library gives alike on every system. What differs lives in
// the platform files of each system (ve_platform.h names them), of which the build takes those
// that fit.
#include "ve_platform.h"
#include "ve_platform_shared.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>

// With its default buffer of 4096 bytes the C library would split each 8191-byte write into two
// system calls and read in 4096-byte pieces, copying every byte once more on the way.
FILE* vPlatformUnbuffered(FILE* file)
{
    if (file != nullptr)
        std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

void vPlatformThrowIfOutOfMemory(int error)
{
    if (error == ENOMEM)
        throw std::bad_alloc();
}

namespace {

vPlatformStepHook g_stepHook = nullptr;

} // namespace

void vPlatformSetStepHook(vPlatformStepHook hook) { g_stepHook = hook; }

void vPlatformCallStepHook(const char* step)
{
    if (g_stepHook != nullptr)
        g_stepHook(step);
}

int64_t vPlatformNow()
{
    return static_cast<int64_t>(std::time(nullptr));
}

void vPlatformFlushConsole()
{
    std::fflush(stdout);
}

// In text mode the C runtime turns the "\r\n" that ENTER gives into "\n" on Windows.
int vPlatformReadConsoleChar()
{
    const int c = std::getchar();
    return c == EOF ? -1 : c;
}
