// What ve_platform_posix.cpp and ve_platform_win.cpp share; not part of the library's interface.
#pragma once

#include <cstdio>

// Turns off the C library's buffer of a freshly opened file (null passes through).
FILE* vPlatformUnbuffered(FILE* file);
