// vCFileIO: the file operations beneath vCFileStream's window. The stream decides which bytes a
// load needs and which a write-back carries; this layer decides how they travel.
//
// A file with positions (a regular file) that may be addressed past the C library has every
// transfer made with positioned calls, with no seek: reads or writes at an absolute offset on the
// file's descriptor or handle. One call moves at most kPlatformLargestTransfer bytes (1 GiB), so a
// larger transfer takes several, and so does one that the system serves in part. That is a file the library opened itself (binary, never for
// appending), and, where the system tells a handle's append flag (POSIX), a file opened elsewhere
// without it. Any other file opened elsewhere may have been opened for appending or in text mode,
// which only the C library knows (Windows keeps its append flag to itself): its transfers go
// through the FILE*, fseek then fread, or fseek, fwrite and fflush, so that its mode is honoured
// as the C library honours it.
//
// Two plans cut the number of transfers on a regular file further, whichever way they travel:
//   read-ahead    loads that continue the previous one are served from a block of
//                 kFileBlockSize bytes read ahead of them in one call; a load wholly inside the
//                 block is a copy, one that runs past its end takes what the block holds and
//                 reads the next block from there. Any other load reads just its own bytes.
//   write-behind  write-backs that continue each other are gathered in a block that goes to the
//                 file in one call when it is full, before a write-back that would not fit in it
//                 or does not continue it, and when the stream sends it (a Seek elsewhere, Close).
// Without a plan (direct) each load and each write-back is exactly one transfer. When a block
// cannot be had for want of memory, the transfer is made directly instead: nothing here raises
// std::bad_alloc.
//
// A load may reach past the end of the file: it delivers the bytes the file holds, fewer or none.
// A load of no bytes makes no call, on any file; a write-back of no bytes makes none on a file
// with positions.
//
// A device has no positions to address: there every load is fseek + fread and every write-back
// fseek + fwrite + fflush through the FILE*, whatever the plan. Only devices that can be
// positioned get here: a FIFO, socket or terminal is refused before (opened for reading, it is no
// regular file; opened for writing, its length cannot be measured).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// Bytes per read-ahead or write-behind block: 32 write-backs of a full window, so that a stream
// written straight through sends exactly full blocks.
inline constexpr uint32_t kFileBlockSize = 32 * 8191;

class vCFileIO
{
public:
    enum class Plan
    {
        Direct,
        ReadAhead,
        WriteBehind,
    };
    // How a write-back, or the sending of a gathered block, ended.
    enum class Outcome
    {
        Written,
        SeekFailed,  // the C library could not position the file (through the FILE* only)
        WriteShort,  // not every byte was written
        FlushFailed, // written into the C library's buffer, which could not pass it on
    };

    vCFileIO() = default;
    vCFileIO(const vCFileIO&) = delete;
    vCFileIO& operator=(const vCFileIO&) = delete;

    // Starts work on an open file; the plan applies only to a file with positions.
    // `pastTheLibrary`: the file is known to be binary and not for appending (opened by the
    // library itself, or found without an append flag), so its transfers may go past the FILE*
    // (see above).
    void Begin(FILE* file, Plan plan, bool pastTheLibrary);
    // Forgets the file (which the caller closes) and any block read ahead. Gathered bytes must
    // have been sent. The blocks' memory is kept for the next file.
    void End();

    // Loads n bytes at `offset` into `destination`; the count the file delivered, fewer where the
    // file ends. `knownEnd` is where the caller believes the file ends: no read-ahead reaches
    // past it.
    uint32_t Load(void* destination, uint64_t offset, uint32_t n, uint64_t knownEnd);
    // One write-back of n bytes at `offset`: written at once, or gathered. A failure reported
    // here may belong to gathered bytes of earlier write-backs that this one made go out.
    Outcome Store(const void* source, uint64_t offset, uint32_t n);
    // Sends the gathered bytes, if any.
    Outcome Send();

    // Whether bytes are gathered, and the offset at which the next write-back continues them.
    bool HasGathered() const { return m_gatheredSize != 0; }
    uint64_t GatheredEnd() const { return m_gatheredStart + m_gatheredSize; }

    // Whether transfers go past the C library, at positions: the precondition of the two runs
    // below.
    bool PassesTheLibrary() const { return m_pastTheLibrary; }
    // n bytes at `offset` straight into `destination`: the part the read-ahead block holds is
    // copied from it, the rest read in large calls. The count the file delivered, as Load.
    uint32_t LoadRun(void* destination, uint64_t offset, uint32_t n);
    // The same as `count` calls of Store(source + i * piece, offset + i * piece, piece) that stop
    // at the first failure, in what reaches the file, what stays gathered and the outcome; but
    // the bytes that would go out in whole blocks go in large calls, gathered bytes first.
    // `stored` is the number of those Store calls made, the failing one included.
    Outcome StoreRun(const unsigned char* source, uint64_t offset, uint32_t count, uint32_t piece, uint32_t& stored);

private:
    // One transfer at an absolute offset, past the C library or through it.
    uint32_t ReadAt(void* destination, uint64_t offset, uint32_t n);
    Outcome WriteAt(const void* source, uint64_t offset, uint32_t n);
    uint32_t LoadThroughLibrary(void* destination, uint64_t offset, uint32_t n);
    Outcome StoreThroughLibrary(const void* source, uint64_t offset, uint32_t n);
    unsigned char* Block(std::unique_ptr<unsigned char[]>& block);

    FILE* m_file = nullptr;
    bool m_positioned = false;
    bool m_pastTheLibrary = false;
    Plan m_plan = Plan::Direct;

    // Read-ahead: the block holds m_aheadSize file bytes from m_aheadStart; m_lastLoadEnd tells
    // whether the next load continues the previous one.
    std::unique_ptr<unsigned char[]> m_ahead;
    uint64_t m_aheadStart = 0;
    uint32_t m_aheadSize = 0;
    uint64_t m_lastLoadEnd = UINT64_MAX;

    // Write-behind: m_gatheredSize bytes for the file from m_gatheredStart.
    std::unique_ptr<unsigned char[]> m_behind;
    uint64_t m_gatheredStart = 0;
    uint32_t m_gatheredSize = 0;
};
