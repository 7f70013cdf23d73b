// Windows: the console and the arguments. Messages reach a console window as UTF-16, so that
// every character of a path appears as it was passed; an argument is checked against the ANSI
// code page that the program receives its paths in.

#include "ve_platform.h"

#include <cstdio>
#include <new>

#include "ve_platform_win_api.h"
#include <shellapi.h>

// Arguments arrive exactly as the command line spells them: the C runtime must not expand
// wildcards (a name passed as "*.wav" is reported as passed, not replaced by some other file).
extern "C" {
int _dowildcard = 0;
}

namespace {

// A console window shows narrow text in its own (OEM) code page, while arguments and so the
// paths in messages are in the ANSI code page. Text for a console is therefore widened from the
// ANSI code page and written as UTF-16, so that every character appears as it was passed.
// Redirected output (a pipe or a file) gets the bytes themselves.
bool StandardOutputIsConsole(HANDLE& handle)
{
    handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void WriteWide(HANDLE console, const wchar_t* text, uint32_t length)
{
    while (length > 0)
    {
        DWORD written = 0;
        if (!WriteConsoleW(console, text, length, &written, nullptr) || written == 0)
            return;
        text += written;
        length -= written;
    }
}

// Widens one run of text that holds no line feed.
void WriteConsoleRun(HANDLE console, const char* text, uint32_t length)
{
    if (length == 0)
        return;
    const int inLength = static_cast<int>(length);
    const int wideLength = MultiByteToWideChar(CP_ACP, 0, text, inLength, nullptr, 0);
    if (wideLength <= 0)
        return;
    // The message that memory ran out comes this way too: without memory for the wide text, the
    // bytes go as they are.
    wchar_t* wide = new (std::nothrow) wchar_t[static_cast<size_t>(wideLength)];
    if (wide == nullptr)
    {
        DWORD written = 0;
        WriteFile(console, text, length, &written, nullptr);
        return;
    }
    MultiByteToWideChar(CP_ACP, 0, text, inLength, wide, wideLength);
    WriteWide(console, wide, static_cast<uint32_t>(wideLength));
    delete[] wide;
}

} // namespace

void vPlatformWriteConsole(const char* text, uint32_t length)
{
    HANDLE console;
    if (!StandardOutputIsConsole(console))
    {
        // Text mode: each "\n" reaches the file or pipe as "\r\n", every other byte unchanged.
        std::fwrite(text, 1, length, stdout);
        return;
    }
    std::fflush(stdout);
    // A line feed becomes carriage return and line feed, as text-mode output would write it.
    uint32_t runStart = 0;
    for (uint32_t i = 0; i < length; ++i)
    {
        if (text[i] != '\n')
            continue;
        WriteConsoleRun(console, text + runStart, i - runStart);
        WriteWide(console, L"\r\n", 2);
        runStart = i + 1;
    }
    WriteConsoleRun(console, text + runStart, length - runStart);
}

bool vPlatformArgumentFitsCodePage(const wchar_t* argument, uint32_t codePage)
{
    if (codePage == CP_UTF8)
    {
        // UTF-8 takes no best-fit flag; strict conversion fails on a lone surrogate half, which
        // the command line would otherwise carry as U+FFFD.
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argument, -1, nullptr, 0, nullptr, nullptr) > 0;
    }
    // Converted without best-fit look-alikes, a character that the code page lacks shows. A code
    // page that cannot say so is not trusted.
    BOOL lacking = FALSE;
    const int length =
        WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, argument, -1, nullptr, 0, nullptr, &lacking);
    return length > 0 && lacking == FALSE;
}

bool vPlatformArgumentIsExact(int index)
{
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr)
        return true; // nothing to compare with
    bool exact = true;
    if (index >= 0 && index < count)
        exact = vPlatformArgumentFitsCodePage(arguments[index], GetACP());
    LocalFree(arguments);
    return exact;
}
