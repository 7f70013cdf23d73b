// Runs xsndconv.exe in a console window of its own, as a drag and drop does,
// and checks what that console shows and how the program ends:
//  - a file that does not exist, named with accented letters and a CJK
//  character: the error line
//    shows the name in its own characters, the prompt follows, the program
//    waits, and the ENTER typed into the console ends it with exit code 0;
//  - a WAVE file with such a name: the conversion ends by itself, without
//  waiting, with exit code 0.
// Every other test redirects the program's output; this one goes through the
// console itself (the text widened and written as UTF-16, the key events the
// console turns into input).
//
//   console_check.exe XSNDCONV_EXE WORK_FOLDER     (exit code 0 when every
//   check passed)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Patience for each step: an emulated machine starts a program in seconds.
constexpr DWORD kPatienceMs = 180000;
constexpr DWORD kPollMs = 100;
// A wait this long with the prompt shown means the program waits for its ENTER.
constexpr DWORD kStillWaitingMs = 2000;

const wchar_t kMissingName[] = L"chanson d\u00e9j\u00e0 entendue \u00fc \u97f3.wav";
const wchar_t kWaveName[] = L"\u00e9t\u00e9 \u97f3.wav";
const wchar_t kWrappedName[] = L"\u00e9t\u00e9 \u97f3._xsnd";
const wchar_t kPrompt[] = L"Press ENTER to continue...";

int g_checks = 0;
int g_failures = 0;

std::string Utf8(const std::wstring& text)
{
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], size, nullptr, nullptr);
    return bytes;
}

void Check(bool passed, const std::wstring& what)
{
    ++g_checks;
    if (!passed)
        ++g_failures;
    std::printf("%s %s\n", passed ? "ok  " : "FAIL", Utf8(what).c_str());
    std::fflush(stdout);
}

// The program started as from Explorer: a console of its own, the file as its
// one argument.
bool Start(const std::wstring& exe, const std::wstring& argument, PROCESS_INFORMATION& process)
{
    std::wstring commandLine = L"\"" + exe + L"\" \"" + argument + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                          CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process) != 0;
}

void Finish(PROCESS_INFORMATION& process)
{
    if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT)
        TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    FreeConsole();
}

bool EndsWithin(PROCESS_INFORMATION& process, DWORD ms, DWORD& exitCode)
{
    if (WaitForSingleObject(process.hProcess, ms) != WAIT_OBJECT_0)
        return false;
    return GetExitCodeProcess(process.hProcess, &exitCode) != 0;
}

std::wstring Outcome(bool ended, DWORD exitCode)
{
    return ended ? L" (exit code " + std::to_wstring(exitCode) + L")" : L" (still running)";
}

HANDLE OpenConsoleFile(const wchar_t* name)
{
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// The text the console shows down to its cursor, each row without its trailing
// blanks; a row written up to its last column goes on in the next one, as a
// long line wraps.
std::wstring ScreenText(HANDLE screen)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(screen, &info))
        return L"";
    const SHORT width = info.dwSize.X;
    std::wstring text;
    std::vector<wchar_t> row(static_cast<size_t>(width));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y)
    {
        DWORD read = 0;
        if (!ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(width), COORD{0, y}, &read))
            return text;
        std::wstring line(row.data(), read);
        const bool full = !line.empty() && line.back() != L' ';
        line.erase(line.find_last_not_of(L' ') + 1);
        text += line;
        if (!full && y < info.dwCursorPosition.Y)
            text += L'\n';
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return text;
}

void TypeEnter(HANDLE input)
{
    INPUT_RECORD keys[2]{};
    for (int i = 0; i < 2; ++i)
    {
        keys[i].EventType = KEY_EVENT;
        KEY_EVENT_RECORD& key = keys[i].Event.KeyEvent;
        key.bKeyDown = i == 0;
        key.wRepeatCount = 1;
        key.wVirtualKeyCode = VK_RETURN;
        key.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC));
        key.uChar.UnicodeChar = L'\r';
    }
    DWORD written = 0;
    WriteConsoleInputW(input, keys, 2, &written);
}

void CheckErrorLineAndPrompt(const std::wstring& exe, const std::wstring& folder)
{
    const std::wstring missing = folder + L"\\" + kMissingName;
    const std::wstring expected = L"Error: Cannot open the file \"" + missing + L"\".\n" + kPrompt;
    PROCESS_INFORMATION process{};
    if (!Start(exe, missing, process))
    {
        Check(false, L"the program starts in a console of its own (error " + std::to_wstring(GetLastError()) + L")");
        return;
    }
    FreeConsole();
    bool attached = false;
    for (DWORD waited = 0; !attached && waited < kPatienceMs; waited += kPollMs)
    {
        attached = AttachConsole(process.dwProcessId) != 0;
        if (!attached)
            Sleep(kPollMs);
    }
    Check(attached, L"the program's console can be attached to");
    if (!attached)
    {
        Finish(process);
        return;
    }
    HANDLE screen = OpenConsoleFile(L"CONOUT$");
    HANDLE input = OpenConsoleFile(L"CONIN$");
    std::wstring shown;
    for (DWORD waited = 0; waited < kPatienceMs; waited += kPollMs)
    {
        shown = ScreenText(screen);
        if (shown.size() >= expected.size() || WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0)
            break;
        Sleep(kPollMs);
    }
    Check(shown == expected,
          L"the console shows the error line with the name in its own "
          L"characters, then the prompt" +
              (shown == expected ? std::wstring()
                                 : L":\n    shown:    [" + shown + L"]\n    expected: [" + expected + L"]"));
    Check(WaitForSingleObject(process.hProcess, kStillWaitingMs) == WAIT_TIMEOUT, L"the program waits at the prompt");
    TypeEnter(input);
    DWORD exitCode = 1;
    const bool ended = EndsWithin(process, kPatienceMs, exitCode);
    Check(ended && exitCode == 0,
          L"ENTER typed into the console ends the program with exit code 0" + Outcome(ended, exitCode));
    CloseHandle(screen);
    CloseHandle(input);
    Finish(process);
}

// A WAVE file of one second of 8 kHz 8-bit mono silence.
std::vector<uint8_t> SmallWave()
{
    constexpr uint32_t kRate = 8000;
    std::vector<uint8_t> wave;
    auto text = [&](const char* four) { wave.insert(wave.end(), four, four + 4); };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wave.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        wave.push_back(static_cast<uint8_t>(v));
        wave.push_back(static_cast<uint8_t>(v >> 8));
    };
    text("RIFF");
    u32(36 + kRate);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate);
    u16(1);
    u16(8);
    text("data");
    u32(kRate);
    wave.insert(wave.end(), kRate, 0x80);
    return wave;
}

bool WriteWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    return CloseHandle(file) && ok;
}

void CheckConversionEndsWithoutWaiting(const std::wstring& exe, const std::wstring& folder)
{
    const std::wstring wave = folder + L"\\" + kWaveName;
    const std::wstring wrapped = folder + L"\\" + kWrappedName;
    const std::vector<uint8_t> bytes = SmallWave();
    if (!WriteWholeFile(wave, bytes))
    {
        Check(false, L"the WAVE file can be written: " + wave);
        return;
    }
    PROCESS_INFORMATION process{};
    if (!Start(exe, wave, process))
    {
        Check(false, L"the program starts in a console of its own");
        return;
    }
    DWORD exitCode = 1;
    const bool ended = EndsWithin(process, kPatienceMs, exitCode);
    Check(ended && exitCode == 0,
          L"a conversion in a console of its own ends by itself with exit code 0" + Outcome(ended, exitCode));
    Finish(process);
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    Check(GetFileAttributesExW(wrapped.c_str(), GetFileExInfoStandard, &attributes) &&
              attributes.nFileSizeLow == bytes.size() + 139 && attributes.nFileSizeHigh == 0,
          L"it wrote " + wrapped + L" (the input and its 139-byte header)");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: console_check XSNDCONV_EXE WORK_FOLDER\n");
        return 2;
    }
    CheckErrorLineAndPrompt(argv[1], argv[2]);
    CheckConversionEndsWithoutWaiting(argv[1], argv[2]);
    std::printf("console: %d passed, %d failed\n", g_checks - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
