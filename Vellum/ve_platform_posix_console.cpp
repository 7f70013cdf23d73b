// The console and the command-line arguments on POSIX: bytes go to standard output as they are,
// and arguments arrive as they were given, with no code page between.

#include "ve_platform.h"

#include <cstdio>

void vPlatformWriteConsole(const char* text, uint32_t length)
{
    std::fwrite(text, 1, length, stdout);
}

bool vPlatformArgumentIsExact(int) { return true; }

bool vPlatformArgumentFitsCodePage(const wchar_t*, uint32_t) { return true; }
