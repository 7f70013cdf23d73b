// What the platform files of every system share; not part of the library's interface.
#pragma once

#include <cstdio>

// Turns off the C library's buffer of a freshly opened file (null passes through).
FILE* vPlatformUnbuffered(FILE* file);

// A FILE that could not be allocated is memory running out, which the library reports as it does
// everywhere else (std::bad_alloc), not as a file that cannot be opened: throws for ENOMEM.
void vPlatformThrowIfOutOfMemory(int error);

// Calls the hook that vPlatformSetStepHook installed, if any, with the step's name.
void vPlatformCallStepHook(const char* step);
