// vCFileStream: a stream over a file on disk with a window of at most 8191 bytes in memory.
//
// Reads are served from the window and writes are gathered in it. MoveWindow places the window
// (and loads the bytes a readable stream needs through the virtual ReadFromFile); FlushWindow
// writes the gathered bytes back (or, with write-behind, hands them to the file layer to gather).
// Read, Write, Seek and Close do position arithmetic and call those two, but for three cases that
// set the window's start themselves: a large Read or Write on this class itself (never on a
// derived one) moves its middle straight between the caller's memory and the file and leaves the
// window where the window-by-window loop would (ReadStraight, WriteStraight); a load that comes
// short leaves an empty window at its target (EmptyWindowAt); and a NUL-terminated ReadString
// that runs out of memory puts back the window it held. Besides, Seek and Close send a
// write-behind block that the file layer gathered, and a read that will move a window holding
// gathered bytes writes them back before it copies anything.
//
// States of the window:
//   not open   mode 0, window empty, positions 0.
//   clean      the window holds file bytes (readable modes) or leftovers of an earlier place
//              (write-only, never served), nothing to write back.
//   dirty      bytes from m_dirtyStart up to m_position are not in the file yet.
// Invariants, after every call, also one that failed or raised std::bad_alloc: m_position <=
// window size <= 8191, within a block of at least that size; in a readable mode a window shorter
// than 8191 bytes reaches the end of the stream, except an empty one left at a place by a short
// load, and one written into since, which holds only the bytes written: MoveWindow loads such a
// window anew.
//
// The loads a derived stream sees through ReadFromFile: a window that was empty asks for
// min(GetSize() - start, 8191) bytes at its start, also 0 bytes (an empty file at open); a
// window that moves keeps the bytes both places share and asks for the |delta| bytes it lacks,
// behind the kept ones (moving forward: delta bytes at start + 8191 - delta) or in front of them
// (moving back: |delta| bytes at the start), where delta is the distance between the two starts
// as a signed 32-bit value, held to 8191 either way. Near 4 GiB that distance wraps: a jump from
// the first window of a read-write file to its last asks for fewer bytes in front, which reach
// the end; the jump back asks for its whole place (see WindowDelta). A window that keeps its start
// asks for 0 bytes at its end. A request may reach past the end of the stream (a read-write
// window's end room): the file delivers what it holds there. Only the part before the end must
// arrive; fewer bytes there mean the file was shortened behind the stream, and the load fails.
// One case differs: a read-write window emptied by such a failed load and written into since
// holds only the bytes written; its next move asks for its whole new place, as an empty window
// does, rather than keep bytes that were never loaded. Beneath ReadFromFile, a load of 0 bytes
// reaches no file function.
//
// Exhaustion: every operation either completes or raises std::bad_alloc with the stream (its
// window's place and bytes included), the destination and the string as they were (the file may
// have received a write-back that was due, which changes nothing a caller sees), with the one
// exception below. What the window will need is reserved before anything changes; the file layer
// reads and writes directly when it cannot have its blocks; a failure record that cannot be built
// is left out (the result still tells). Open and Attach on an open stream close it first, as when
// they fail otherwise: their path's copy and the new file's first window are had before, and so
// is the new file itself where Open leaves it as it is (vEOpenMode_Read, and vEOpenMode_ReadWrite
// on a file that exists). The exception: a file that Open empties or creates (any other mode, and
// vEOpenMode_ReadWrite on a missing file) can be opened only once the earlier file is written back
// and closed (it may be the same file); when its FILE cannot be allocated then, Open raises
// std::bad_alloc with the stream not open, and the file may have been emptied or created already.
// A std::bad_alloc from Attach leaves the handle the caller's; from Open, the file it opened is
// closed again.
//
// Positions and sizes are unsigned 32-bit: files up to 4 GiB - 1 are handled, larger ones are
// refused when they are opened.
//
// Beneath the window, vCFileIO moves the bytes. What a caller can rely on, by mode, for a
// regular file (a device gets every load and write-back at once through the FILE*):
//   read-write   Each load and each write-back is one transfer at once: what the stream
//                reads is always what it wrote, and another program sees a write-back as soon
//                as it is made.
//   write-only   By default the same: each write-back reaches the system when it is made (when
//                the window fills and more bytes follow, at a Seek, at Close). After
//                SetWriteBehind(true) the write-backs are gathered in a block of kFileBlockSize
//                bytes and reach the system when the block is full or the next write-back would
//                not fit in it, when a write-back does not continue the gathered bytes, at a Seek
//                to any place other than their end, and at Close; until then another program
//                reading the file sees them missing. A failure of a gathered block is reported by
//                the Write, Seek or Close that sent it, and makes Close fail.
//   read-only    The first load reads only its window. Loads that continue the previous one
//                are served from a block read ahead of them, up to kFileBlockSize bytes in one
//                call: when another program changes or shortens the file, the stream may still
//                serve the bytes of that block as they were when it was read, up to
//                kFileBlockSize bytes ahead of what the window had loaded; the first load beyond
//                the block sees the file as it is (and fails with vEErrorCode_ReadFailed when the
//                file has become too short).
#pragma once

#include "ve_bytebuffer.h"
#include "ve_error.h"
#include "ve_fileio.h"
#include "ve_stream.h"
#include "ve_string.h"

#include <cstdint>
#include <cstdio>

class vCFileStream : public vTIOStream<0>
{
public:
    vCFileStream();
    ~vCFileStream() override;
    vCFileStream(const vCFileStream&) = delete;
    vCFileStream& operator=(const vCFileStream&) = delete;

    // Input table, in slot order.
    // The bytes up to the next NUL, or to the end of the file. Fails, with s and Tell() as
    // before, when the stream is not readable, at the end of the file, and when the string runs
    // past the window and the window's gathered bytes cannot be written back. Fails, with s as
    // before, when a load across the window comes short (the file shortened behind the stream).
    // A string that runs past the window keeps a copy of the window aside (a block of 8192 bytes,
    // had once for the stream's life, before the window's gathered bytes are written back), so
    // that running out of memory part way puts the window back as it was.
    bool ReadString(vCString& s) override;
    // A read the stream refuses (not readable, past the end) or whose write-back fails (as Read)
    // leaves s as it was; a short load leaves s sized to `length`, its characters unspecified.
    // The string's block is had before the window's gathered bytes are written back.
    bool ReadString(vCString& s, uint32_t length) override;
    // Refused on a stream that is not readable (its window is never loaded from the file). A
    // read that runs past the window first writes back the window's gathered bytes (read-write):
    // when that fails, so does the read, with nothing copied and Tell() as before. A read that
    // needs bytes the file no longer delivers (shortened behind the stream) fails part way.
    // `destination` must address n bytes; it may be null only when n is 0.
    bool Read(void* destination, uint32_t n) override;
    bool ReservedInput(uint32_t, uint32_t) override { return true; }
    uint32_t GetSize() override;
    // Writes the window's gathered bytes back first, and sends a write-behind block unless the
    // target is where its bytes end. False, with the position as before, when either of them
    // failed or the target lies past the end; false, with the position at the target in an empty
    // window, when the new window's load comes short (the file shortened behind the stream).
    bool Seek(int32_t offset, vESeekMode origin) override;
    uint32_t Tell() override;
    // Reads straight from the file, past the window; the count the file delivered, fewer where
    // the request reaches past the end of the file. Every load of the window comes through here,
    // as described above.
    virtual uint32_t ReadFromFile(void* destination, uint32_t fileOffset, uint32_t n);
    // Takes the open handle over (an open stream is written back and closed first); true when
    // the stream is open on it. False, with the handle closed again and the stream not open,
    // GetOpenFailure() telling why: for mode 0 (vEErrorCode_CannotOpen, with the record Open
    // gives for it), for a file of 4 GiB or more, for one that cannot be measured, and when bytes
    // of the earlier file were lost in its write-back or close (that file is closed all the same). The handle may have been opened in any mode. A file opened for
    // appending, and on Windows any handle that Open did not open (its C runtime keeps the append
    // flag to itself), has its transfers go through the FILE*, so that the C library honours its
    // mode: a file opened for appending gets every write-back at its end, wherever the stream
    // counts its position (its GetSize() then no longer tells the file's length).
    virtual bool Attach(FILE* file, const vCString& path, uint32_t mode);

    // Output table.
    bool WriteString(const vCString& s) override;
    // False when the stream is not writable, when the stream would pass 4 GiB - 1 bytes, when a
    // write-back of the gathered bytes inside it failed, or, on a read-write stream, when the
    // window's move inside it loads fewer bytes than the file should hold (shortened behind the
    // stream). Either failure stops the call part way: Tell() stands at the end of the bytes
    // written so far (they count in GetSize(), although after a failed write-back they did not
    // all reach the file), and the rest of the source is not taken. Write-backs happen only as
    // the window moves: a write-only stream writing 106,000 bytes from 0 into a file limited to
    // 100,000 bytes succeeds, its thirteenth window still gathered, and Close fails; one writing
    // 107,000 bytes stops at 106,483, the end of the thirteenth window, whose write-back failed.
    // `source` must address n bytes; it may be null only when n is 0.
    bool Write(const void* source, uint32_t n) override;
    bool ReservedOutput(uint32_t, uint32_t) override { return true; }

    // An open stream is written back and closed first, also when the new file cannot be opened.
    // When bytes of that earlier file were lost, Open fails and leaves the new file as it was (a
    // file it would empty or create is not opened), GetOpenFailure() giving
    // vEErrorCode_WriteFailed. Mode 0 is refused without touching the file. Running out of memory:
    // see Exhaustion above.
    bool Open(const vCString& path, uint32_t mode);
    // Writes back and closes. False when bytes gathered since opening did not all reach the
    // file (a write, flush or close failed); nothing to do on a stream that is not open.
    bool Close();
    const vCString& GetFilePath() const { return m_path; }
    // The open file beneath the stream (null when it is not open), for asking the system about it.
    FILE* GetFile() const { return m_file; }
    // Write-behind for the files opened or attached write-only from now on (see above). Off
    // unless asked for: with it, another program reading the file while it is written sees the
    // write-backs late.
    void SetWriteBehind(bool gather) { m_writeBehind = gather; }
    // Why the most recent Open or Attach failed (vEErrorCode_CannotOpen, vEErrorCode_FileTooLarge
    // or vEErrorCode_WriteFailed); 0 when it succeeded.
    int32_t GetOpenFailure() const { return m_openFailure; }

protected:
    void Reset();
    // Close before Open or Attach; false, with the open failure set, when bytes were lost.
    bool CloseEarlierFile();
    // The refusals of a read of n > 0 bytes (not readable, past the end), with their records.
    bool CheckReadable(uint32_t n);
    // Writes the dirty bytes back (or gathers them); false when bytes did not all reach the file.
    bool FlushWindow();
    // Pushes the record of a failed write-back or block; false for a failure.
    bool Report(vCFileIO::Outcome outcome);
    // Places the window around `target` (never above GetSize()); false when the write-back
    // before the move failed or the file delivered fewer bytes than the new window needs. After
    // a short load the window is empty and starts at `target`, with the position there.
    // std::bad_alloc, when the window cannot grow, comes before anything changes.
    bool MoveWindow(uint32_t target);
    // What a read does before it copies anything when its bytes run past the window: the room
    // of a whole window reserved (std::bad_alloc here), then the write-back; false when it failed.
    bool PrepareMove();
    // An empty window at `at`, with the position there: the next access loads that place.
    void EmptyWindowAt(uint32_t at);
    // Where MoveWindow(target) starts the window, for the stream's present size and mode.
    uint32_t WindowStartFor(uint32_t target);
    // Whether a large Read or Write in `mode` may move its middle past the window (see Read and
    // Write in the source).
    bool GoesStraight(uint32_t mode) const;
    // The rest of a Read or Write once the window in hand is used up, more than a window's worth.
    bool ReadStraight(unsigned char* out, uint32_t n);
    bool WriteStraight(const unsigned char* in, uint32_t n);

    vCByteBuffer m_window;
    vCByteBuffer m_savedWindow; // the window before a NUL-terminated ReadString moved it
    vCString m_path;
    vCString m_openingPath; // the path being opened or attached, copied aside; Attach moves it into m_path
    uint32_t m_mode = 0;
    FILE* m_file = nullptr;
    uint32_t m_fileSize = 0;
    uint32_t m_windowStart = 0;
    uint32_t m_position = 0;
    uint32_t m_dirtyStart = 0;
    bool m_dirty = false;
    bool m_writeFailed = false; // a write-back or flush failed since the file was opened
    int32_t m_openFailure = 0;
    bool m_writeBehind = false;
    bool m_attachingOwnFile = false; // set by Open for the Attach it makes
    vCFileIO m_io;
};
