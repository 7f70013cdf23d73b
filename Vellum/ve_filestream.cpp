#include "ve_filestream.h"

#include "ve_platform.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <typeinfo>

namespace {

// The largest window, and the limit up to which writes are gathered. 8191, not 8192, is
// deliberate: every window place and every write-back size of this stream follows from it.
constexpr uint32_t kWindowSize = 8191;
// Bytes a readable stream keeps in memory in front of its position when the window moves, so a
// short step back is served without touching the file.
constexpr uint32_t kBackMargin = 2730;
// Bytes a read-write stream keeps free behind the end of the file, to append into.
constexpr uint32_t kEndRoom = 2730;
static_assert(kWindowSize - kBackMargin == 5461, "a moved reading window loads 5461 new bytes");
static_assert(kEndRoom < kWindowSize, "a read-write window must still hold file bytes");

// Positions are unsigned 32-bit: the last addressable byte is at 4 GiB - 2.
constexpr uint64_t kLargestStreamSize = 0xFFFFFFFFu;

constexpr const char* kSourceFile = ".\\Vellum\\ve_filestream";

// Every failure this stream reports. The line values are fixed identifiers of the records,
// not positions in this file; never derive them from __LINE__.
enum class Failure : uint32_t
{
    ReadNotReadable,
    ReadPastEnd,
    ReadStringNotReadable,
    ReadStringAtEnd,
    SeekNotOpen,
    SeekPastEnd,
    WriteNotWritable,
    WriteTooLarge,
    WriteBackSeek,
    WriteBackShort,
    WriteBackFlush,
    LoadShort,
    CloseFailed,
    OpenForReading,
    OpenForWriting,
    OpenUnmeasurable,
    OpenTooLarge,
};

struct FailureRow
{
    Failure which;
    int32_t code;
    int32_t line;
    const char* message; // the whole sentence, or the part in front of the path
    const char* suffix;  // the part behind the path; null when the message names no path
};

constexpr FailureRow kFailures[] = {
    {Failure::ReadNotReadable, vEErrorCode_NotOpen, 43, "File is not open for reading operations.", nullptr},
    {Failure::ReadPastEnd, vEErrorCode_SizeExceeded, 48, "File size exceeded when reading binary data.", nullptr},
    {Failure::ReadStringNotReadable, vEErrorCode_NotOpen, 77, "File is not open for reading operations.", nullptr},
    {Failure::ReadStringAtEnd, vEErrorCode_SizeExceeded, 82, "File size exceeded when reading binary data.", nullptr},
    {Failure::SeekNotOpen, vEErrorCode_NotOpen, 109, "File is not open.", nullptr},
    {Failure::SeekPastEnd, vEErrorCode_SizeExceeded, 128, "File size exceeded when seeking.", nullptr},
    {Failure::WriteNotWritable, vEErrorCode_NotOpen, 160, "File is not open for writing operations.", nullptr},
    {Failure::WriteTooLarge, vEErrorCode_FileTooLarge, 165,
     "File size limit of 4 GiB - 1 bytes exceeded when writing.", nullptr},
    {Failure::WriteBackSeek, vEErrorCode_WriteFailed, 196,
     "Could not seek to the place of buffered data in the file; the data was not written.", nullptr},
    {Failure::WriteBackShort, vEErrorCode_WriteFailed, 201,
     "Could not write all buffered data to the file; the file is incomplete.", nullptr},
    {Failure::WriteBackFlush, vEErrorCode_WriteFailed, 206,
     "Could not flush buffered data to the file; the file is incomplete.", nullptr},
    {Failure::LoadShort, vEErrorCode_ReadFailed, 230,
     "File ended before its known size when reading binary data; it may have been truncated.", nullptr},
    {Failure::CloseFailed, vEErrorCode_WriteFailed, 270, "Could not close the file; written data may be lost.",
     nullptr},
    {Failure::OpenForReading, vEErrorCode_CannotOpen, 289, "Can't open the file \"", "\" for reading."},
    {Failure::OpenForWriting, vEErrorCode_CannotOpen, 289, "Can't open the file \"", "\" for writing."},
    {Failure::OpenUnmeasurable, vEErrorCode_CannotOpen, 292, "Can't determine the length of the file \"", "\"."},
    {Failure::OpenTooLarge, vEErrorCode_FileTooLarge, 294, "Can't open the file \"",
     "\": it is 4 GiB or larger."},
};

constexpr bool RowsInOrder()
{
    for (uint32_t i = 0; i < sizeof(kFailures) / sizeof(kFailures[0]); ++i)
        if (static_cast<uint32_t>(kFailures[i].which) != i)
            return false;
    return true;
}
static_assert(RowsInOrder(), "kFailures is indexed by Failure");

// Pushes the record of `which`; always false, so a failing operation can `return Fail(...)`.
// Many failures are found after the stream has changed (a write-back, a load): a record that
// cannot be built for want of memory is left out rather than thrown from there. The result
// still tells the caller, who acts on it alone.
bool Fail(Failure which)
{
    const FailureRow& row = kFailures[static_cast<uint32_t>(which)];
    try
    {
        PushStreamError(row.code, row.message, kSourceFile, row.line);
    }
    catch (const std::bad_alloc&)
    {
    }
    return false;
}

// The same for a record whose sentence names a file.
bool Fail(Failure which, const vCString& path)
{
    const FailureRow& row = kFailures[static_cast<uint32_t>(which)];
    try
    {
        const vCString front = Concat(row.message, path);
        const vCString message = Concat(front, row.suffix);
        PushStreamError(row.code, message.GetText(), kSourceFile, row.line);
    }
    catch (const std::bad_alloc&)
    {
    }
    return false;
}

bool IsReadable(uint32_t mode) { return (mode & vEOpenMode_Read) != 0; }
bool IsWritable(uint32_t mode) { return (mode & vEOpenMode_Write) != 0; }

// The file opened as `mode` asks: a read-write open keeps an existing file and creates a missing
// one; any other mode but 0 opens for writing, emptying the file. Mode 0 would open (and empty)
// the file yet leave the stream "not open": refused.
FILE* OpenInMode(const char* path, uint32_t mode)
{
    if (mode == vEOpenMode_Read)
        return vPlatformOpenFile(path, "rb");
    if (mode == vEOpenMode_ReadWrite)
    {
        FILE* file = vPlatformOpenFile(path, "rb+");
        return file != nullptr ? file : vPlatformOpenFile(path, "wb+");
    }
    return mode != 0 ? vPlatformOpenFile(path, "wb") : nullptr;
}

// A read-write stream gets one call per load and write-back, so that it always reads what it
// wrote; only streams of one direction gather their transfers.
vCFileIO::Plan PlanFor(uint32_t mode, bool writeBehind)
{
    if (IsReadable(mode) && !IsWritable(mode))
        return vCFileIO::Plan::ReadAhead;
    if (IsWritable(mode) && !IsReadable(mode) && writeBehind)
        return vCFileIO::Plan::WriteBehind;
    return vCFileIO::Plan::Direct;
}

// How far a window's start moves, as a signed 32-bit value held to one window either way. A
// move of 2^31 bytes or more wraps around. Forward from the first window to the last of a
// read-write file near 4 GiB it reads as a short step back; the bytes it keeps all land behind
// the end of the file and are dropped, so only the load differs. Back from the last window to the
// first it would read as a short step forward and keep bytes from past 4 GiB that were never
// loaded: that move loads its whole place instead.
int32_t WindowDelta(uint32_t oldStart, uint32_t newStart)
{
    constexpr int32_t kWhole = static_cast<int32_t>(kWindowSize);
    const auto delta = static_cast<int32_t>(newStart - oldStart);
    if (newStart < oldStart && delta > 0)
        return -kWhole;
    return std::clamp(delta, -kWhole, kWhole);
}

} // namespace

vCFileStream::vCFileStream() { Reset(); }

vCFileStream::~vCFileStream() { Close(); }

void vCFileStream::Reset()
{
    m_window.Reserve(1);
    m_window.Clear();
    m_path.AssignText("");
    m_mode = 0;
    m_file = nullptr;
    m_fileSize = 0;
    m_windowStart = 0;
    m_position = 0;
    m_dirtyStart = 0;
    m_dirty = false;
    m_writeFailed = false;
    m_io.End();
}

bool vCFileStream::Open(const vCString& path, uint32_t mode)
{
    // Closing empties m_path, which may be the very string passed in. The copy is the one the
    // stream keeps: Attach takes it over without another allocation.
    m_openingPath.Assign(path);
    const vCString& openPath = m_openingPath;
    // The new file's first window must not fail for want of memory once the earlier file has
    // been given up: its room is taken while that file is still open.
    if (m_file != nullptr && IsReadable(mode))
        m_window.Reserve(kWindowSize);
    // So is the new file itself where opening leaves it as it is ("rb", and "rb+" on a file that
    // exists): a FILE that cannot be had then raises with the stream as it was. A file opened for
    // writing is emptied or created, which must wait for the earlier file's write-back: it may be
    // the same file, and when bytes of the earlier file were lost, the new one is not opened.
    FILE* file = nullptr;
    if (m_file != nullptr && (mode == vEOpenMode_Read || mode == vEOpenMode_ReadWrite))
        file = vPlatformOpenFile(openPath.GetText(), mode == vEOpenMode_Read ? "rb" : "rb+");
    if (!CloseEarlierFile())
    {
        if (file != nullptr)
            std::fclose(file);
        return false;
    }
    if (file == nullptr)
        file = OpenInMode(openPath.GetText(), mode);

    if (file == nullptr)
    {
        m_openFailure = vEErrorCode_CannotOpen;
        return Fail(mode == vEOpenMode_Read ? Failure::OpenForReading : Failure::OpenForWriting, openPath);
    }
    m_attachingOwnFile = true;
    try
    {
        return Attach(file, openPath, mode);
    }
    catch (const std::bad_alloc&)
    {
        // Attach took nothing: the stream is not open, as after any failed Open.
        m_attachingOwnFile = false;
        std::fclose(file);
        throw;
    }
}

bool vCFileStream::CloseEarlierFile()
{
    if (Close())
        return true;
    // The earlier file lost bytes (its records are on the chain); the caller hears of it here.
    m_openFailure = vEErrorCode_WriteFailed;
    return false;
}

bool vCFileStream::Attach(FILE* file, const vCString& path, uint32_t mode)
{
    // Transfers may pass the C library only on a file known to be binary and not for appending:
    // one that Open opened, or, where the system tells it, one without an append flag.
    const bool ownFile = m_attachingOwnFile;
    m_attachingOwnFile = false;
    // Closing empties m_path, which may be the very string passed in: a copy, made before
    // anything changes (Open has made it already).
    if (&path != &m_openingPath)
        m_openingPath.Assign(path);
    vCString& attachPath = m_openingPath;
    if (m_file != nullptr && IsReadable(mode))
        m_window.Reserve(kWindowSize); // as in Open: before the earlier file is given up
    if (!CloseEarlierFile())
    {
        std::fclose(file);
        return false;
    }

    // Mode 0 would leave a stream that holds the handle yet counts as not open; refused, as Open
    // refuses it.
    if (mode == 0)
    {
        std::fclose(file);
        m_openFailure = vEErrorCode_CannotOpen;
        return Fail(Failure::OpenForWriting, attachPath);
    }

    uint64_t length = 0;
    const bool measured = vPlatformFileLength(file, length);
    if (!measured || length > kLargestStreamSize)
    {
        // Taken modulo 2^32 the length would be a lie; the stream stays not open.
        std::fclose(file);
        m_openFailure = measured ? vEErrorCode_FileTooLarge : vEErrorCode_CannotOpen;
        return Fail(measured ? Failure::OpenTooLarge : Failure::OpenUnmeasurable, attachPath);
    }
    // The room of the first window, before the stream takes the file: if it cannot be had, the
    // stream stays not open and the handle stays the caller's.
    if (IsReadable(mode))
        m_window.Reserve(static_cast<uint32_t>(std::min<uint64_t>(length, kWindowSize)));

    m_file = file;
    m_fileSize = static_cast<uint32_t>(length);
    m_mode = mode;
    m_path = std::move(attachPath); // a swap: the empty path's block goes the other way
    m_openFailure = 0;
    m_io.Begin(file, PlanFor(mode, m_writeBehind), ownFile || vPlatformKnownNotAppending(file));
    MoveWindow(0);
    return true;
}

bool vCFileStream::Close()
{
    if (m_file == nullptr)
        return true;
    FlushWindow();
    Report(m_io.Send());
    bool complete = !m_writeFailed;
    // A failed write-back has been reported already. Some C libraries (Windows') also make
    // fclose fail while the file's error indicator is set, which would report it twice.
    std::clearerr(m_file);
    if (std::fclose(m_file) != 0)
        complete = Fail(Failure::CloseFailed);
    Reset();
    return complete;
}

uint32_t vCFileStream::GetSize() { return std::max(m_fileSize, Tell()); }

uint32_t vCFileStream::Tell() { return m_windowStart + m_position; }

uint32_t vCFileStream::ReadFromFile(void* destination, uint32_t fileOffset, uint32_t n)
{
    return m_io.Load(destination, fileOffset, n, GetSize());
}

bool vCFileStream::Report(vCFileIO::Outcome outcome)
{
    switch (outcome)
    {
    case vCFileIO::Outcome::Written:
        return true;
    case vCFileIO::Outcome::SeekFailed:
        Fail(Failure::WriteBackSeek);
        break;
    case vCFileIO::Outcome::WriteShort:
        Fail(Failure::WriteBackShort);
        break;
    case vCFileIO::Outcome::FlushFailed:
        Fail(Failure::WriteBackFlush);
        break;
    }
    // The bytes are not kept for another attempt: the failure is reported once here, and Close
    // reports that the file is incomplete.
    m_writeFailed = true;
    return false;
}

bool vCFileStream::FlushWindow()
{
    if (!m_dirty)
        return true;
    m_fileSize = GetSize();
    m_dirty = false;
    return Report(m_io.Store(m_window.GetData() + m_dirtyStart, static_cast<uint64_t>(m_windowStart) + m_dirtyStart,
                             m_position - m_dirtyStart));
}

bool vCFileStream::MoveWindow(uint32_t target)
{
    const bool readable = IsReadable(m_mode);
    // A write-back raises the file size to GetSize(), so the place can be worked out before it.
    const uint32_t size = GetSize();
    const uint32_t oldStart = m_windowStart;
    const uint32_t newStart = WindowStartFor(target);
    const uint32_t fill = std::min(size - newStart, kWindowSize);
    // Keeping shared bytes takes every byte of a whole window as known, and a short window as
    // reaching the end of the stream. A window that starts empty after a short load and was then
    // written into holds only its written bytes; it is loaded anew.
    const bool stale = readable && m_window.GetSize() < kWindowSize && uint64_t(oldStart) + m_window.GetSize() < size;
    const bool loadWhole = stale || m_window.GetSize() == 0;
    // The one allocation of a move comes before anything changes: a window that cannot grow
    // leaves the stream where it was.
    if (readable)
        m_window.Reserve(loadWhole ? fill : kWindowSize);

    const bool flushed = FlushWindow();
    if (stale)
        m_window.Clear();
    m_position = target - newStart;
    m_windowStart = newStart;

    // A write-only stream never reads the file: its window keeps whatever it held and is never
    // served, since reading such a stream is refused.
    if (!readable)
        return flushed;

    // Each load asks for the bytes its place in the window calls for, also where they lie past
    // the end of the stream (a read-write window's end room, a move of no bytes): the file layer
    // delivers what the file holds, and Resize(fill) drops whatever lies past the end. Only the
    // part of a request before the end must arrive; fewer means the file was shortened.
    uint32_t needed = 0;
    uint32_t loaded = 0;
    if (loadWhole)
    {
        m_window.Resize(fill);
        needed = fill;
        loaded = ReadFromFile(m_window.GetData(), newStart, fill);
    }
    else
    {
        // The bytes both windows share stay in memory; only the missing ones are read.
        m_window.Resize(kWindowSize);
        unsigned char* data = m_window.GetData();
        const int32_t delta = WindowDelta(oldStart, newStart);
        if (delta >= 0)
        {
            const uint32_t kept = kWindowSize - static_cast<uint32_t>(delta);
            std::memmove(data, data + delta, kept);
            needed = fill > kept ? fill - kept : 0;
            loaded = ReadFromFile(data + kept, newStart + kept, static_cast<uint32_t>(delta));
        }
        else
        {
            const uint32_t shift = static_cast<uint32_t>(-delta);
            std::memmove(data + shift, data, kWindowSize - shift);
            needed = std::min(shift, fill);
            loaded = ReadFromFile(data, newStart, shift);
        }
        m_window.Resize(fill);
    }

    if (loaded < needed)
    {
        // The file is shorter than the stream knows (truncated behind its back). Serve none of
        // the missing bytes: leave an empty window at the target, so the next access loads anew.
        EmptyWindowAt(target);
        Fail(Failure::LoadShort);
        return false;
    }
    return flushed;
}

void vCFileStream::EmptyWindowAt(uint32_t at)
{
    m_window.Clear();
    m_windowStart = at;
    m_position = 0;
}

bool vCFileStream::PrepareMove()
{
    m_window.Reserve(kWindowSize);
    return FlushWindow();
}

uint32_t vCFileStream::WindowStartFor(uint32_t target)
{
    const bool readable = IsReadable(m_mode);
    const uint32_t backMargin = readable ? kBackMargin : 0;
    const uint32_t endRoom = !readable ? kWindowSize : IsWritable(m_mode) ? kEndRoom : 0;
    const uint32_t size = GetSize();
    const uint32_t lastStart = size - std::min(size, kWindowSize - endRoom);
    return target <= backMargin ? 0 : std::min(target - backMargin, lastStart);
}

bool vCFileStream::CheckReadable(uint32_t n)
{
    // A write-only window holds leftovers of earlier places, not the file's bytes.
    if (!IsReadable(m_mode))
        return Fail(Failure::ReadNotReadable);
    if (n > GetSize() - Tell())
        return Fail(Failure::ReadPastEnd);
    return true;
}

bool vCFileStream::Read(void* destination, uint32_t n)
{
    if (n == 0)
        return true;
    if (!CheckReadable(n))
        return false;
    if (n > m_window.GetSize() - m_position && !PrepareMove())
        return false;

    unsigned char* out = static_cast<unsigned char*>(destination);
    for (;;)
    {
        const uint32_t piece = std::min(n, m_window.GetSize() - m_position);
        std::memcpy(out, m_window.GetData() + m_position, piece);
        m_position += piece;
        out += piece;
        n -= piece;
        if (n == 0)
            return true;
        if (n > kWindowSize && GoesStraight(vEOpenMode_Read))
            return ReadStraight(out, n);
        if (!MoveWindow(Tell()))
            return false;
    }
}

bool vCFileStream::ReadString(vCString& s, uint32_t length)
{
    // Checked before s is sized: a length from a damaged file must not allocate or touch s.
    if (length != 0 && !CheckReadable(length))
        return false;
    // The string's block is had before a read past the window writes the gathered bytes back:
    // running out of memory leaves the file as it was too. It is filled apart, so that a failed
    // write-back leaves s as it was.
    vCString read;
    read.AssignBuffer(nullptr, length);
    if (length > m_window.GetSize() - m_position && !PrepareMove())
        return false;
    const bool complete = Read(read.GetText(), length);
    s = std::move(read);
    return complete;
}

bool vCFileStream::ReadString(vCString& s)
{
    if (!IsReadable(m_mode))
        return Fail(Failure::ReadStringNotReadable);
    if (Tell() == GetSize())
        return Fail(Failure::ReadStringAtEnd);

    // The window's NUL behind its last byte ends each scan at the latest.
    auto scan = [this](const char*& text, uint32_t& length) {
        const char* start = reinterpret_cast<const char*>(m_window.GetData() + m_position);
        const uint32_t available = m_window.GetSize() - m_position;
        const void* nul = std::memchr(start, 0, available);
        length = nul != nullptr ? static_cast<uint32_t>(static_cast<const char*>(nul) - start) : available;
        text = length != 0 ? start : nullptr;
        return nul != nullptr;
    };
    const char* text = nullptr;
    uint32_t length = 0;
    if (scan(text, length) || m_windowStart + m_window.GetSize() == GetSize())
    {
        // Within the window: the string is all that changes.
        s.AssignBuffer(text, length);
        m_position += length;
        if (m_position < m_window.GetSize())
            ++m_position; // the NUL
        return true;
    }

    // The string runs past the window, which will move: written back and given its room now, so
    // that neither a failed write-back nor want of memory has taken anything. The string is
    // gathered apart and handed over whole. The window is copied aside first: when memory runs
    // out part way, the window it held comes back, so that the next access sees (and a derived
    // stream loads) what it would have without this call.
    m_savedWindow.Reserve(kWindowSize);
    if (!PrepareMove())
        return false;
    const uint32_t from = Tell();
    const uint32_t savedStart = m_windowStart;
    m_savedWindow.Clear();
    m_savedWindow.WriteAt(0, m_window.GetData(), m_window.GetSize());
    vCString whole;
    try
    {
        whole.AssignBuffer(text, length);
        for (;;)
        {
            m_position += length;
            if (m_position < m_window.GetSize())
            {
                ++m_position; // the NUL
                break;
            }
            if (Tell() == GetSize())
                break; // the string ends with the file
            if (!MoveWindow(Tell()))
                return false;
            scan(text, length);
            vCString rest;
            rest.AssignBuffer(text, length);
            whole.Append(rest);
        }
    }
    catch (const std::bad_alloc&)
    {
        // Reading changed nothing that must be kept (the window was written back): the window
        // goes back to what it held, within the room PrepareMove reserved, with the position at
        // the string's start.
        m_window.Clear();
        m_window.WriteAt(0, m_savedWindow.GetData(), m_savedWindow.GetSize());
        m_windowStart = savedStart;
        m_position = from - savedStart;
        throw;
    }
    s = std::move(whole);
    return true;
}

bool vCFileStream::Seek(int32_t offset, vESeekMode origin)
{
    if (m_mode == 0)
        return Fail(Failure::SeekNotOpen);
    if (!FlushWindow())
        return false;

    // Unsigned arithmetic with wrap-around: a negative offset from the current place moves back.
    uint32_t target = static_cast<uint32_t>(offset);
    if (origin == vESeekMode_Current)
        target = Tell() + static_cast<uint32_t>(offset);
    else if (origin == vESeekMode_End)
        target = GetSize() - static_cast<uint32_t>(offset);
    if (target > GetSize())
        return Fail(Failure::SeekPastEnd);
    // Gathered bytes that the next write-back would not continue go to the file now, and this
    // Seek reports their failure.
    if (m_io.HasGathered() && target != m_io.GatheredEnd() && !Report(m_io.Send()))
        return false;

    // Just behind the window's last byte still counts as inside: the next access moves it.
    if (target >= m_windowStart && target - m_windowStart <= m_window.GetSize())
    {
        m_position = target - m_windowStart;
        return true;
    }
    return MoveWindow(target);
}

bool vCFileStream::Write(const void* source, uint32_t n)
{
    if (!IsWritable(m_mode))
        return Fail(Failure::WriteNotWritable);
    if (n > kLargestStreamSize - Tell())
        return Fail(Failure::WriteTooLarge);
    // All the room the bytes need in the window, before the first is taken.
    m_window.Reserve(static_cast<uint32_t>(std::min<uint64_t>(uint64_t(m_position) + n, kWindowSize)));

    const unsigned char* in = static_cast<const unsigned char*>(source);
    for (;;)
    {
        if (!m_dirty)
        {
            m_dirtyStart = m_position;
            m_dirty = true;
        }
        const uint32_t piece = std::min(n, kWindowSize - m_position);
        m_window.WriteAt(m_position, in, piece);
        m_position += piece;
        in += piece;
        n -= piece;
        if (n == 0)
            return true;
        if (n > kWindowSize && GoesStraight(vEOpenMode_Write))
            return WriteStraight(in, n);
        if (!MoveWindow(Tell()))
            return false;
    }
}

bool vCFileStream::WriteString(const vCString& s) { return Write(s.GetText(), s.GetLength()); }

// --- Large transfers past the window ------------------------------------------------------------
//
// A Read or Write of more than a window beyond the window in hand moves its middle between the
// caller's memory and the file in large calls, and leaves the stream exactly as the window-by-
// window loop would: the same Tell, the same window place and bytes, the same bytes in the file
// and gathered, and on failure the same result, record and place. Only where the loop's own
// transfers are nobody's to see: the file's bytes travel past the C library, and the stream is
// this class itself. A derived stream sees every load through ReadFromFile and every place
// through Tell and GetSize, which the loop asks at each window it moves; it takes the loop.

bool vCFileStream::GoesStraight(uint32_t mode) const
{
    return m_mode == mode && m_io.PassesTheLibrary() && typeid(*this) == typeid(vCFileStream);
}

bool vCFileStream::ReadStraight(unsigned char* out, uint32_t n)
{
    // The loop moves the window to its position whenever the window is used up: each window it
    // places is left at its end, and the last one holds the end of the read.
    const uint32_t size = GetSize();
    const uint32_t first = Tell();
    const uint32_t end = first + n;
    auto windowEnd = [&](uint32_t target) {
        const uint32_t start = WindowStartFor(target);
        return start + std::min(size - start, kWindowSize);
    };
    // Where the loop moves next when a whole window placed for `target` is used up.
    auto nextTarget = [&](uint32_t target) { return WindowStartFor(target) + kWindowSize; };
    uint32_t last = first;
    while (windowEnd(last) < end)
        last = nextTarget(last);

    const uint32_t straight = last - first;
    const uint32_t delivered = m_io.LoadRun(out, first, straight);
    if (delivered < straight)
    {
        // The file was shortened behind the stream: the loop fails at the first move whose window
        // needs a byte the file did not deliver, with that move's empty window at its target.
        uint32_t failing = first;
        while (windowEnd(failing) <= uint64_t(first) + delivered)
            failing = nextTarget(failing);
        EmptyWindowAt(failing);
        return Fail(Failure::LoadShort);
    }

    m_window.Clear();
    if (!MoveWindow(last))
        return false;
    const uint32_t rest = end - last;
    std::memcpy(out + straight, m_window.GetData() + m_position, rest);
    m_position += rest;
    return true;
}

bool vCFileStream::WriteStraight(const unsigned char* in, uint32_t n)
{
    // The full window goes as the loop sends it; then the loop would fill and write back whole
    // windows until at most one window's worth is left, which stays in the window.
    if (!MoveWindow(Tell()))
        return false;
    const uint32_t windows = (n - 1) / kWindowSize;
    uint32_t stored = 0;
    const vCFileIO::Outcome outcome = m_io.StoreRun(in, Tell(), windows, kWindowSize, stored);
    // Each write-back counts its bytes in the size and moves the window behind them, also the one
    // that fails.
    m_windowStart += stored * kWindowSize;
    m_fileSize = std::max(m_fileSize, m_windowStart);
    if (!Report(outcome))
        return false;

    const uint32_t taken = windows * kWindowSize;
    m_dirtyStart = 0;
    m_dirty = true;
    m_window.WriteAt(0, in + taken, n - taken);
    m_position = n - taken;
    return true;
}
