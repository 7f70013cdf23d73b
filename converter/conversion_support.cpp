#include "conversion_support.h"

#include "conversions.h"
#include "ve_path.h"
#include "ve_platform.h"

#include <cstdint>
#include <new>

vCString FolderPrefix(const vCString& path)
{
    if (!HasSeparator(path))
        return vCString();
    const char separator[] = {vPathSeparator, '\0'};
    return Concat(GetDirectory(path), separator);
}

vCString MakeOutputPath(const vCString& inputPath, const char* extension)
{
    const vCString stem = Concat(FolderPrefix(inputPath), GetFileNameWithoutExtension(inputPath));
    return Concat(stem, extension);
}

vCString QuotePath(const char* prefix, const vCString& path, const char* suffix)
{
    return Concat(Concat(prefix, path), suffix);
}

vCString CannotOpenOutputMessage(const vCString& outputPath)
{
    return QuotePath("Cannot open/create the file \"", outputPath, "\".");
}

vCString CannotWriteMessage(const vCString& outputPath) { return QuotePath("Cannot write the file \"", outputPath, "\"."); }

vCString CannotReadMessage(const vCString& inputPath) { return QuotePath("Cannot read the file \"", inputPath, "\"."); }

const char* const kOutOfMemoryMessageStart = "There is not enough memory to convert the file \"";
const char* const kOutOfMemoryMessageEnd = "\".";

vCString OutOfMemoryMessage(const vCString& inputPath)
{
    return QuotePath(kOutOfMemoryMessageStart, inputPath, kOutOfMemoryMessageEnd);
}

vCString SameFileMessage(const vCString& outputPath)
{
    return QuotePath("The output file \"", outputPath, "\" would replace the input file itself.");
}

vCString SameFileUnknownMessage(const vCString& outputPath)
{
    return QuotePath("Cannot check whether the output file \"", outputPath, "\" is the input file itself.");
}

vCString PlantedLinkMessage(const vCString& outputPath)
{
    return QuotePath("The output file \"", outputPath,
                     "\" is reached through a symbolic link that another user owns in a shared folder; it is not followed.");
}

const char* const kLeftoverMessageStart = " Its temporary file \"";
const char* const kLeftoverMessageEnd = "\" could not be removed.";

vCString WithLeftover(const vCString& message, const vCString& temporaryPath)
{
    return Concat(message, QuotePath(kLeftoverMessageStart, temporaryPath, kLeftoverMessageEnd));
}

bool vCPayloadBuffer::Allocate(uint32_t size)
{
    if (size == 0)
        return true;
    // Room to start the payload on a huge page boundary, so that huge pages back all of it but
    // its tail. The room before that boundary is never touched and takes no memory.
    const size_t alignment = vPlatformLargeBlockAlignment();
    const size_t room = size >= alignment ? alignment - 1 : 0;
    if (room > SIZE_MAX - size)
        return false; // no such block in this address space
    m_block = new (std::nothrow) unsigned char[size + room];
    if (m_block == nullptr)
        return false;
    m_data = m_block;
    if (room != 0)
        m_data += (alignment - reinterpret_cast<uintptr_t>(m_block) % alignment) % alignment;
    m_size = size;
    // The advice must come before the first touch, which is the read into the block. No zero
    // fill: TakePayload's one Read writes every byte before anything reads the block, and a
    // failed Read leaves it unread. (A fill would touch every page twice, and operator new does
    // not tell whether its memory is fresh from the system, hence already zero.)
    vPlatformPreferHugePages(m_data, size);
    return true;
}

vCPayloadBuffer::~vCPayloadBuffer() { delete[] m_block; }

vCString TakePayload(vCFileStream& input, const vCString& outputPath, uint32_t offset, uint32_t length,
                     vCPayloadBuffer& payload)
{
    const vCString& inputPath = input.GetFilePath();
    // Judged from the open input, not its name: another file may stand at that name by now.
    // The guard holds the output's folder, which the output's steps then use; a refusal lets it go.
    bool same = false;
    if (!vPlatformIsSameFile(input.GetFile(), outputPath.GetText(), same))
    {
        vPlatformReleaseOutputFolder();
        return SameFileUnknownMessage(outputPath);
    }
    if (same)
    {
        vPlatformReleaseOutputFolder();
        return SameFileMessage(outputPath);
    }
    if (!payload.Allocate(length))
        return OutOfMemoryMessage(inputPath);
    if (length == 0)
        return vCString();
    vCInputStream& in = input;
    if (!in.Seek(static_cast<int32_t>(offset), vESeekMode_Begin) || !in.Read(payload.Get(), payload.Size()))
        return CannotReadMessage(inputPath);
    return vCString();
}
