// What the file calls of ve_platform_posix_file.cpp take from the system they are built for. They
// serve the POSIX systems and the page (Emscripten) alike, and differ only in how a positioned
// transfer is cut into pieces: natively in the largest pieces, with nothing to report; on the page
// (ve_platform_web.cpp), which shows a file's progress from the bytes that pass, in pieces that it
// reports as each is done, into a file that it lengthens before writing. Not part of the library's
// interface.
#pragma once

#include "ve_platform.h"

#include <cstdint>

namespace vPlatformPosix {

#if defined(__EMSCRIPTEN__)
// Each read of the dropped file is one request to the browser, which costs tens of ms of its own:
// fewer, larger pieces.
inline constexpr uint32_t kTransferPiece = 32u << 20;

// Tells the page that `bytes` more have been read or written.
void Transferred(uint32_t bytes);

// Before a positioned write that ends at `end`: false when the file cannot be made ready for it.
bool PrepareWrite(int fd, uint64_t end);
#else
inline constexpr uint32_t kTransferPiece = kPlatformLargestTransfer;

inline void Transferred(uint32_t) {}

inline bool PrepareWrite(int, uint64_t) { return true; }
#endif

} // namespace vPlatformPosix
