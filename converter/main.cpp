// xsndconv: drop a .wav or ._xsnd file on the executable and it writes the other form beside it.
#include "conversion_support.h"
#include "conversions.h"
#include "ve_filestream.h"
#include "ve_platform.h"
#include "ve_stream.h"
#include "ve_string.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr uint32_t kMagicXsnd = 0x33524147; // "GAR3"
constexpr uint32_t kMagicRiff = 0x46464952; // "RIFF"

const char* const kUsageMessage = "Please start the conversion by dragging a .wav or ._xsnd file onto the executable.";
const char* const kUnknownKindMessage =
    "The input file is neither a valid .wav file nor a valid Harrow 2 ._xsnd file.";
const char* const kTooLargeMessageStart = "The file \"";
const char* const kTooLargeMessageEnd = "\" is too large: files of 4 GiB or more cannot be converted.";
const char* const kAlteredNameMessageStart = "The name of the file \"";
const char* const kAlteredNameMessageEnd =
    "\" has characters that Windows cannot pass to this tool; please rename the file.";

void ShowText(const char* text) { vPlatformWriteConsole(text, static_cast<uint32_t>(std::strlen(text))); }

// The prompt after the error line, and the wait that keeps a drag-and-drop console window
// readable.
void PromptAndWait()
{
    ShowText("Press ENTER to continue... ");
    vPlatformFlushConsole();
    for (;;)
    {
        const int c = vPlatformReadConsoleChar();
        if (c < 0 || c == '\n')
            break;
    }
}

void ReportAndWait(const vCString& message)
{
    ShowText("Error: ");
    vPlatformWriteConsole(message.GetText(), message.GetLength());
    ShowText("\n");
    PromptAndWait();
}

// The command line, for the report of a run that memory ran out in.
int g_argumentCount = 0;
char** g_arguments = nullptr;

// Memory ran out somewhere in the run (the file layer's blocks, a string, an error record): the
// temporary output goes, and the conversions' own message for a payload that cannot be had is
// shown, put together without a string, as no memory may be left for one. A temporary file that
// could not be removed, here or as the output's object ended, is named after it.
void ReportOutOfMemoryAndWait()
{
    vPlatformAbandonTemporaryFile();
    ShowText("Error: ");
    if (g_argumentCount == 2)
    {
        ShowText(kOutOfMemoryMessageStart);
        ShowText(g_arguments[1]);
        ShowText(kOutOfMemoryMessageEnd);
    }
    else
        ShowText(kUsageMessage);
    if (const char* leftover = vPlatformUnremovedTemporaryFile())
    {
        ShowText(kLeftoverMessageStart);
        ShowText(leftover);
        ShowText(kLeftoverMessageEnd);
    }
    ShowText("\n");
    PromptAndWait();
}

// Our code throws nothing, and the library only std::bad_alloc: the run ends here when not even
// the exception could be had (the C++ runtime then has no memory to throw it), or when it was
// raised where it cannot pass (a destructor that runs while an earlier one unwinds).
[[noreturn]] void OnTerminate()
{
    ReportOutOfMemoryAndWait();
    vPlatformFlushConsole();
    std::_Exit(0);
}

// Opens the input and hands it to the conversion its first four bytes call for.
void Run(const char* argument, vCString& message)
{
    const vCString path(argument);
    message.Assign(QuotePath("Cannot open the file \"", path, "\"."));

    // An altered name may name another file, which must not be converted in its place.
    if (!vPlatformArgumentIsExact(1))
    {
        message.Assign(QuotePath(kAlteredNameMessageStart, path, kAlteredNameMessageEnd));
        return;
    }

    vCFileStream input;
    if (!input.Open(path, vEOpenMode_Read))
    {
        if (input.GetOpenFailure() == vEErrorCode_FileTooLarge)
            message.Assign(QuotePath(kTooLargeMessageStart, path, kTooLargeMessageEnd));
        return;
    }

    uint32_t magic = 0;
    // A file of four bytes or more whose first bytes cannot be read is no file of another kind.
    if (!ReadInteger<uint32_t>(input, magic) && input.GetSize() >= sizeof magic)
    {
        message.Assign(CannotReadMessage(input.GetFilePath()));
        input.Close();
        return;
    }

    message.AssignText(kUnknownKindMessage);
    if (magic == kMagicXsnd)
        message.Assign(ConvertXsndToWav(input));
    else if (magic == kMagicRiff)
        message.Assign(ConvertWavToXsnd(input));

    input.Close();
}

} // namespace

int main(int argc, char** argv)
{
    g_argumentCount = argc;
    g_arguments = argv;
    vPlatformInstallInterruptHandlers();
    std::set_terminate(OnTerminate);
    // The library raises std::bad_alloc where memory runs out; this is the one place that
    // catches it. The objects of the run are gone by then, the temporary output with them.
    try
    {
        vCString message(kUsageMessage);
        if (argc == 2)
            Run(argv[1], message);
        if (message.GetLength() != 0)
            ReportAndWait(message);
    }
    catch (const std::bad_alloc&)
    {
        ReportOutOfMemoryAndWait();
    }
    return 0;
}
