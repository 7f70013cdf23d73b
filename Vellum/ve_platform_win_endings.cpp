// Windows: the endings that must remove the temporary output: the console's control events
// (Ctrl+C, Ctrl+Break, closing the window, logoff, shutdown), a crash that nothing else handles,
// and abort(). Each ends the process as it would have ended without us, after the removal.

#include "ve_platform.h"
#include "ve_platform_win_internal.h"

#include <csignal>

#include "ve_platform_win_api.h"


namespace {

// Console events cannot be sent to a program under Wine, so the tests reach this handler's work
// through vPlatformAbandonTemporaryFile, in the state the handler meets (the file still open).
BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        vPlatformAbandonForGood();
        return FALSE; // the system's own handler ends the process, as it would without us
    default:
        return FALSE;
    }
}

LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr; // the C runtime's, which it then still gets

// A crash (an access violation, an illegal instruction, a stack overflow) that nothing else
// handles.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception)
{
    vPlatformAbandonOnCrash();
    // Then the process ends as it would have without us: by the runtime's filter, or the system.
    return g_previousFilter != nullptr ? g_previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

// abort() (std::terminate's end) raises SIGABRT and then ends the process without an exception.
extern "C" void OnAbort(int) { vPlatformAbandonOnCrash(); }

} // namespace

void vPlatformInstallInterruptHandlers()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // A stack overflow is reported on the little stack that is left, too little for the filter
    // to run; this keeps room for it behind the guard page. (Wine accepts the call but ends an
    // overflowing thread without running any filter.)
    ULONG stackKeptForHandlers = 64 * 1024;
    SetThreadStackGuarantee(&stackKeptForHandlers);
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(OnUnhandledException);
    if (previous != OnUnhandledException)
        g_previousFilter = previous;
    std::signal(SIGABRT, OnAbort);
}
