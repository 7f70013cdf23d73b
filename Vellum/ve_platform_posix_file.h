// What the file calls of ve_platform_posix_file.cpp take from the system they are built for. They
// serve the POSIX systems and the page (Emscripten) alike, and differ only in where a file's bytes
// lie and how a positioned transfer is cut into pieces: natively the system's calls, in the largest
// pieces, with nothing to report; on the page (ve_platform_web.cpp), where the dropped file and the
// outputs keep their bytes on the page's side (web/xsndconv_io.js) behind empty files that only
// name them, the page's calls for those files, in pieces that it reports as each is done. Not
// part of the library's interface.
#pragma once

#include "ve_platform.h"

#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

namespace vPlatformPosix {

#if defined(__EMSCRIPTEN__)
// Each read of the dropped file is one request to the browser, which costs tens of ms of its own:
// fewer, larger pieces.
inline constexpr uint32_t kTransferPiece = 32u << 20;

// Tells the page that `bytes` more have been read or written.
void Transferred(uint32_t bytes);

// As pread and pwrite, for one piece of at most kTransferPiece bytes.
ssize_t ReadPiece(int fd, void* destination, uint32_t n, uint64_t offset);
ssize_t WritePiece(int fd, const void* source, uint32_t n, uint64_t offset);

// Before a positioned write that ends at `end`: false when the file cannot be made ready for it.
bool PrepareWrite(int fd, uint64_t end);

// After the length was found by seeking to the end: the true length where the bytes lie elsewhere
// than in the file itself. False when it cannot be told.
bool MeasureElsewhere(int fd, uint64_t& length);
#else
inline constexpr uint32_t kTransferPiece = kPlatformLargestTransfer;

inline void Transferred(uint32_t) {}

inline ssize_t ReadPiece(int fd, void* destination, uint32_t n, uint64_t offset)
{
    return pread(fd, destination, n, static_cast<off_t>(offset));
}

inline ssize_t WritePiece(int fd, const void* source, uint32_t n, uint64_t offset)
{
    return pwrite(fd, source, n, static_cast<off_t>(offset));
}

inline bool PrepareWrite(int, uint64_t) { return true; }

inline bool MeasureElsewhere(int, uint64_t&) { return true; }
#endif

} // namespace vPlatformPosix
