#include "output_file.h"

#include "conversion_support.h"
#include "ve_path.h"
#include "ve_platform.h"

#include <cstdio>

namespace {

// Taken from the front of a longer output name, so that the temporary name stays within the
// file systems' limit of 255 bytes per name.
constexpr uint32_t kLongestNamePart = 100;
// Names tried before the folder counts as one that we cannot create files in; a name is taken
// only by a file that an earlier run of the same process id left behind.
constexpr uint32_t kNameAttempts = 16;

const char* const kTemporaryMarker = ".xsndconv-";
const char* const kTemporaryExtension = ".tmp";

vCString Hex(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return vCString(text);
}

} // namespace

vCString TemporaryOutputPath(const vCString& target, uint32_t processId, uint32_t attempt)
{
    vCString name = GetFileName(target);
    if (name.GetLength() > kLongestNamePart)
        name.RemoveFromEnd(name.GetLength() - kLongestNamePart);
    vCString path = Concat(FolderPrefix(target), name);
    path = Concat(path, kTemporaryMarker);
    path = Concat(path, Hex(processId));
    path = Concat(path, "-");
    path = Concat(path, Hex(attempt));
    return Concat(path, kTemporaryExtension);
}

vCOutputFile::~vCOutputFile()
{
    if (m_pending)
        vPlatformAbandonTemporaryFile();
    vPlatformReleaseOutputFolder();
}

vCString vCOutputFile::Open(const vCString& outputPath, vCFileStream& stream)
{
    m_outputPath = outputPath;
    const vEOutputTarget standing = vPlatformExamineOutput(outputPath.GetText(), m_target);
    if (standing == vEOutputTarget_Refused)
        return CannotOpenOutputMessage(outputPath);
    if (standing == vEOutputTarget_PlantedLink)
        return PlantedLinkMessage(outputPath);
    m_creating = standing == vEOutputTarget_Missing;

    FILE* file = nullptr;
    vCString temporaryPath;
    for (uint32_t attempt = 0; file == nullptr && attempt < kNameAttempts; ++attempt)
    {
        temporaryPath = TemporaryOutputPath(m_target, vPlatformProcessId(), attempt);
        bool nameTaken = false;
        file = vPlatformCreateTemporaryFile(temporaryPath.GetText(), nameTaken);
        if (file == nullptr && !nameTaken)
            break;
    }
    if (file == nullptr)
        return CannotOpenOutputMessage(outputPath);
    m_pending = true;
    m_temporaryPath = temporaryPath;
    // No other program reads the temporary file while it is written, so its write-backs may be
    // gathered into large blocks.
    stream.SetWriteBehind(true);
    if (!stream.Attach(file, temporaryPath, vEOpenMode_Write))
        return Abandon(CannotOpenOutputMessage(outputPath));
    return vCString();
}

vCString vCOutputFile::Abandon(const vCString& message)
{
    const bool removed = vPlatformAbandonTemporaryFile();
    m_pending = false;
    return removed ? message : WithLeftover(message, m_temporaryPath);
}

vCString vCOutputFile::Finish(vCFileStream& stream, bool written)
{
    const bool complete = stream.Close() && written;
    bool nameTaken = false;
    if (complete && vPlatformCommitTemporaryFile(m_target.GetText(), &nameTaken))
    {
        m_pending = false;
        return vCString();
    }
    // Every byte was written, yet the file could not take a name that nothing held: the output
    // itself cannot be created there (Windows, for one, finds a name too long only now). Another
    // run's output that took the name meanwhile is what a write that comes too late meets.
    if (complete && m_creating && !nameTaken)
        return Abandon(CannotOpenOutputMessage(m_outputPath));
    return Abandon(CannotWriteMessage(m_outputPath));
}
