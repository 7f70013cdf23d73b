// The endings on POSIX (ve_platform_posix_endings.cpp) that must remove the pending temporary
// file: the signal handlers, and the blocking of their signals that ve_platform_posix_output.cpp
// holds while the pending file changes. Not part of the library's interface.
#pragma once

#include <csignal>

namespace vPlatformPosix {

// Blocks every signal with a handler but the faults while the pending file changes, so that an
// interrupt never meets it half-changed.
class InterruptsBlocked
{
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t m_previous;
};

// What a handler does about the output before the process ends, defined with the pending file in
// ve_platform_posix_output.cpp: removes that file, if there is one; async-signal-safe.
void RemovePendingAtEnding();

} // namespace vPlatformPosix
