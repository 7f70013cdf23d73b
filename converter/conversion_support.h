// Steps that both conversions share: messages that quote a path, and the payload buffer. The
// output file itself is written through output_file.h.
#pragma once

#include "output_file.h"
#include "ve_filestream.h"
#include "ve_string.h"

#include <cstdint>

// The directory part of `path` followed by the platform's separator, ready for a file name to
// be appended; empty for a path without any separator (a file of the current directory).
vCString FolderPrefix(const vCString& path);

// prefix + path + suffix, one Concat per plus sign.
vCString QuotePath(const char* prefix, const vCString& path, const char* suffix);

// The two parts of the out-of-memory message around the input's path, for the driver, which must
// show it without any memory to spare.
extern const char* const kOutOfMemoryMessageStart;
extern const char* const kOutOfMemoryMessageEnd;
// The sentence that names a temporary file left behind, around its path.
extern const char* const kLeftoverMessageStart;
extern const char* const kLeftoverMessageEnd;

// The messages that name the input or the output file.
vCString CannotOpenOutputMessage(const vCString& outputPath);
vCString CannotWriteMessage(const vCString& outputPath);
vCString CannotReadMessage(const vCString& inputPath);
vCString OutOfMemoryMessage(const vCString& inputPath);
vCString SameFileMessage(const vCString& outputPath);
vCString SameFileUnknownMessage(const vCString& outputPath);
vCString PlantedLinkMessage(const vCString& outputPath);
// `message` followed by the sentence that names a temporary file left behind.
vCString WithLeftover(const vCString& message, const vCString& temporaryPath);

// A block from the general heap whose allocation may fail, for bytes that one Read fills whole
// (its bytes are not initialised). Empty until Allocate; a size of 0 allocates nothing.
class vCPayloadBuffer
{
public:
    vCPayloadBuffer() = default;
    ~vCPayloadBuffer();
    vCPayloadBuffer(const vCPayloadBuffer&) = delete;
    vCPayloadBuffer& operator=(const vCPayloadBuffer&) = delete;

    // False when the memory cannot be had; the buffer stays empty then.
    bool Allocate(uint32_t size);
    unsigned char* Get() const { return m_data; }
    uint32_t Size() const { return m_size; }

private:
    unsigned char* m_block = nullptr; // as allocated; m_data lies inside it
    unsigned char* m_data = nullptr;
    uint32_t m_size = 0;
};

// Takes what the output needs from the input before the output is touched: refuses an output
// path that names the input file itself, or of which that cannot be told, then allocates the
// payload buffer and fills it with `length` bytes from `offset` of the input with one Read.
// Returns the empty string, or the message for the user.
vCString TakePayload(vCFileStream& input, const vCString& outputPath, uint32_t offset, uint32_t length,
                     vCPayloadBuffer& payload);
