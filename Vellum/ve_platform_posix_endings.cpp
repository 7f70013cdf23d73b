// The endings of a process on POSIX that must remove the pending temporary file (see
// vPlatformInstallInterruptHandlers in ve_platform.h): which signals end the process, the handler
// that removes the file and then ends it as the signal would have, and the blocking of those
// signals while the file changes.

#include "ve_platform.h"
#include "ve_platform_posix_endings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

using namespace vPlatformPosix;

namespace {

// The signals whose default action does not end the process (it stops or continues it, or
// ignores the signal), SIGKILL, which cannot be caught, and SIGPIPE and SIGXFSZ, which are
// ignored instead so that they become failed writes. Every other signal from 1 to the last
// real-time one gets the handler, so that one added to the system's list is never forgotten.
constexpr int kNotEndings[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH,
                               SIGPIPE, SIGXFSZ};

#if defined(SIGRTMAX)
int LastSignal() { return SIGRTMAX; }
#else
int LastSignal() { return NSIG - 1; }
#endif

bool EndsByDefault(int number)
{
    for (const int other : kNotEndings)
        if (other == number)
            return false;
    return true;
}

// The crashes that a fault of this process raises (abort() included), which the kernel delivers
// at once: blocked or ignored, they end the process without its handler. They are never blocked
// here, and handled even where the parent ignored them, since a real fault ends the process all
// the same.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};

bool IsFault(int number)
{
    for (const int fault : kFaults)
        if (fault == number)
            return true;
    return false;
}

// The parent ignored the signal: only what this process raised itself counts (a fault, for which
// the kernel sets a positive si_code, or its own abort()); the same signal sent by another process
// stays ignored.
bool SentFromOutside(const siginfo_t* info)
{
    return info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
}

// One entry per signal number, numbers up to the last real-time signal.
constexpr int kSignalSlots = 129;

// What was there before each handler, found again by the handler. A sanitizer's own handler
// (for its report of a crash) runs after ours; otherwise the default action ends the process.
struct sigaction g_previous[kSignalSlots];
// The signals that have our handler; set once, before any pending file exists.
sigset_t g_handled;
bool g_handledKnown = false;

// The stack on which the handlers run, so that a stack overflow can still remove the file.
constexpr size_t kSignalStackSize = 64 * 1024;
alignas(16) char g_signalStack[kSignalStackSize];

bool IgnoredByParent(const struct sigaction& previous)
{
    return (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN;
}

// Only async-signal-safe calls: unlink, sigaction, raise.
extern "C" void OnEnding(int number, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const bool known = number > 0 && number < kSignalSlots;
    if (known && IgnoredByParent(g_previous[number]) && SentFromOutside(info))
    {
        errno = savedErrno;
        return;
    }
    RemovePendingAtEnding();
    if (known)
    {
        const struct sigaction& previous = g_previous[number];
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
            previous.sa_sigaction(number, info, context);
        else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr)
            previous.sa_handler(number);
    }
    // Ends the process by the signal's default action, as if no handler had been there (a core
    // dump included): the signal stays blocked until this handler returns, and is delivered then.
    // A crash that the handler returns to happens again, and meets the default action too.
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(number, &byDefault, nullptr);
    raise(number);
    errno = savedErrno;
}

} // namespace

namespace vPlatformPosix {

InterruptsBlocked::InterruptsBlocked()
{
    sigset_t set;
    sigemptyset(&set);
    if (g_handledKnown)
        set = g_handled;
    for (const int fault : kFaults)
        sigdelset(&set, fault);
    pthread_sigmask(SIG_BLOCK, &set, &m_previous);
}

InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

} // namespace vPlatformPosix

void vPlatformInstallInterruptHandlers()
{
    // An alternate stack of our own, unless one is set already (a sanitizer's).
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0)
    {
        stack_t ours;
        std::memset(&ours, 0, sizeof ours);
        ours.ss_sp = g_signalStack;
        ours.ss_size = sizeof g_signalStack;
        sigaltstack(&ours, nullptr);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnEnding;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // The signals that get the handler: those that the C library keeps for itself (its threads'
    // cancellation, among others) refuse sigaction and are passed by.
    sigset_t handled;
    sigemptyset(&handled);
    const int last = std::min(LastSignal(), kSignalSlots - 1);
    for (int number = 1; number <= last; ++number)
    {
        struct sigaction previous;
        if (EndsByDefault(number) && sigaction(number, nullptr, &previous) == 0)
            sigaddset(&handled, number);
    }
    // While one handler runs, no other: each would remove the file and end the process.
    action.sa_mask = handled;
    for (int number = 1; number <= last; ++number)
    {
        struct sigaction previous;
        if (!sigismember(&handled, number) || sigaction(number, nullptr, &previous) != 0)
            continue;
        if (IgnoredByParent(previous) && !IsFault(number))
        {
            sigdelset(&handled, number); // ignored by whoever started us (nohup): stays ignored
            continue;
        }
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == OnEnding)
            continue; // installed already
        g_previous[number] = previous;
        if (sigaction(number, &action, nullptr) != 0)
            sigdelset(&handled, number);
    }
    g_handled = handled;
    g_handledKnown = true;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}
