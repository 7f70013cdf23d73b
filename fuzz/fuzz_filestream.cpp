// vCFileStream against a model: the stream's content as a plain byte string, its position and
// its open mode. A sequence of Open (three modes, plus mode 0, on an existing or a missing file,
// with or without write-behind), Close, Read, both ReadString forms, Seek, Skip, Write,
// WriteString and an outside truncation of the file runs on one stream; every result, every
// record pushed on the error chain, Tell() and GetSize() after each step, and the file on disk
// after each Close, must match the model.
//
// The model knows nothing of the window: whatever the stream keeps in memory, the results must be
// those of a file read and written in place. The file may be shortened behind the stream's back
// in every open mode. Afterwards a read that needs bytes the file no longer holds may fail with a
// record; one that succeeds delivers, byte by byte, what the stream wrote or read there before,
// or a zero where a later write-back past the end of the shortened file may have left a hole in
// it, never a byte the file did not deliver. What the stream wrote since must be in the file
// after Close.
//
// The stream's loads are checked too, unless the input picks the plain stream (whose large reads go
// past the window, leaving every result as the window's way would): a derived stream records every
// ReadFromFile call, and as long as the file was not shortened, each must be the one that the
// window's move calls for. For that the model keeps the window's place and size as the moves set
// them, and knows nothing of how the file layer beneath serves a load.
//
// An operation may be made to run out of memory: the window's growth and the string heap's
// requests to the general heap fail after a given number. It must then either complete as the
// model says or raise std::bad_alloc with the stream as before (Tell(), GetSize() and the window's
// place, so that the loads that follow are still those the model expects), and every later
// operation must match the model as before; only a failure record may be missing.
//
// A read may be made to run with every write to the file failing (a file size limit of 0). A
// read-write stream that must write its window back before the read moves it then fails the read
// with a write failure record, and with Tell(), the destination and the string as before. The
// file then lacks gathered bytes that the model counts as written, so the sequence ends there.
#include "fuzz_ops.h"
#include "fuzz_support.h"
#include "ve_error.h"
#include "ve_filestream.h"
#include "ve_string.h"
#include "ve_stringheap_state.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using vfuzz::kStreamContentLimit;
using vfuzz::kStreamLengthLimit;
constexpr const char* kSource = ".\\Vellum\\ve_filestream";
constexpr uint32_t kWindow = 8191;
constexpr uint32_t kBackMargin = 2730; // also a read-write window's room behind the end

struct Load
{
    uint32_t offset;
    uint32_t count;
    bool operator==(const Load& o) const { return offset == o.offset && count == o.count; }
};

// Records every load of the window.
class RecordingStream : public vCFileStream
{
public:
    std::vector<Load> loads;
    uint32_t ReadFromFile(void* destination, uint32_t fileOffset, uint32_t n) override
    {
        loads.push_back({fileOffset, n});
        return vCFileStream::ReadFromFile(destination, fileOffset, n);
    }
};

struct Expected
{
    int32_t code;
    int32_t line;
    std::string message;
};

const Expected kReadNotReadable{vEErrorCode_NotOpen, 43, "File is not open for reading operations."};
const Expected kReadPastEnd{vEErrorCode_SizeExceeded, 48, "File size exceeded when reading binary data."};
const Expected kReadStringNotReadable{vEErrorCode_NotOpen, 77, "File is not open for reading operations."};
const Expected kReadStringAtEnd{vEErrorCode_SizeExceeded, 82, "File size exceeded when reading binary data."};
const Expected kSeekNotOpen{vEErrorCode_NotOpen, 109, "File is not open."};
const Expected kSeekPastEnd{vEErrorCode_SizeExceeded, 128, "File size exceeded when seeking."};
const Expected kWriteNotWritable{vEErrorCode_NotOpen, 160, "File is not open for writing operations."};
const Expected kLoadShort{vEErrorCode_ReadFailed, 230,
                          "File ended before its known size when reading binary data; it may have been truncated."};

void CheckRecord(const vCError* record, const Expected& expected)
{
    VFUZZ_CHECK_EQ(record->code, expected.code);
    VFUZZ_CHECK_EQ(record->line, expected.line);
    VFUZZ_CHECK(std::string(record->message) == expected.message);
    VFUZZ_CHECK(std::string(record->sourceFile) == kSource);
}

// Allocation failure for one operation: the byte buffer's realloc and the string heap's general
// heap fail once `spare` requests have been served.
struct AllocationGate
{
    bool armed = false;
    uint32_t spare = 0;
    bool Refuse()
    {
        if (!armed)
            return false;
        if (spare == 0)
            return true;
        --spare;
        return false;
    }
};
AllocationGate g_gate;

void* GatedReallocate(void* block, size_t bytes) { return g_gate.Refuse() ? nullptr : std::realloc(block, bytes); }

void* GatedGeneralAllocate(void*, size_t bytes)
{
    if (g_gate.Refuse())
        throw std::bad_alloc();
    return ::operator new(bytes);
}

class FailingAllocations
{
public:
    explicit FailingAllocations(uint32_t spare)
    {
        g_gate = {true, spare};
        vCByteBuffer::SetReallocate(&GatedReallocate);
        vSStringHeapState::Global().general.allocate = &GatedGeneralAllocate;
    }
    ~FailingAllocations()
    {
        g_gate.armed = false;
        vCByteBuffer::SetReallocate(nullptr);
        vSStringHeapState::Global().general.allocate = nullptr;
    }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Every write to a file fails while this lives: the process's file size limit is 0.
class FailingWrites
{
public:
    FailingWrites()
    {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit none = m_saved;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~FailingWrites()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};

// The call pushed nothing when it succeeded, and exactly the expected record when it failed (or
// none, when memory ran out as the record was built).
void CheckOutcome(bool result, const vfuzz::ErrorMark& mark, const Expected* failure)
{
    const std::vector<const vCError*> records = mark.Since();
    if (failure == nullptr)
    {
        VFUZZ_CHECK(result);
        VFUZZ_CHECK_EQ(records.size(), size_t(0));
        return;
    }
    VFUZZ_CHECK(!result);
    if (g_gate.armed && records.empty())
        return;
    VFUZZ_CHECK_EQ(records.size(), size_t(1));
    CheckRecord(records[0], *failure);
}

// Bytes of the file and of writes: the pattern, with NULs sprinkled in at the given density so
// that the NUL-terminated ReadString finds strings of every length.
std::string Content(uint32_t length, uint32_t seed, uint8_t nulDensity)
{
    std::string bytes = vfuzz::Pattern(length, seed);
    for (uint32_t i = 0; i < length; ++i)
        if (vfuzz::PatternByte(i, seed + 7) < nulDensity)
            bytes[i] = '\0';
    return bytes;
}

// Doubt about a byte of a shortened file.
enum : uint8_t
{
    kSure,      // in the file, or written by the stream since: exactly the content
    kMaybeGone, // cut off: the content if the stream still holds it, else not delivered at all
    kMaybeHole, // cut off, and a write-back further on may have left a hole: the content or a zero
};

struct Model
{
    bool open = false;
    uint32_t mode = 0;
    uint32_t position = 0;
    std::string content; // the stream's bytes, written-back or not
    std::string path;
    // The file was shortened behind the stream: loads may fail, and bytes the stream did not
    // write since are in doubt (one entry per byte of content).
    bool shrunk = false;
    std::vector<uint8_t> doubt;
    bool wrote = false; // since opening: gathered bytes may be waiting when the file shrinks
    // The window: its start in the file and the bytes it holds (the place a write-only window
    // was moved to, and the bytes written into it).
    uint32_t windowStart = 0;
    uint32_t windowSize = 0;
    // Whether the window's place, and so each load, is known.
    bool Tracked() const { return !shrunk; }
    bool Readable() const { return open && (mode & vEOpenMode_Read) != 0; }
    bool Writable() const { return open && (mode & vEOpenMode_Write) != 0; }
    uint32_t Size() const { return static_cast<uint32_t>(content.size()); }

    // Whether the stream may deliver (or the file hold) `byte` at offset i.
    bool Allowed(uint32_t i, char byte) const
    {
        if (byte == content[i])
            return true;
        return shrunk && doubt[i] == kMaybeHole && byte == '\0';
    }
};

class Run
{
public:
    Run()
        : m_file(vfuzz::ScratchFile("stream.bin")),
          m_missing(vfuzz::ScratchFile("no-such-folder") + "/stream.bin")
    {
    }

    void Prepare(vfuzz::Input& in)
    {
        const uint8_t setup = in.Byte();
        // The stream itself, whose large reads go straight past its window, or the recording
        // one, which sees every load and so always takes the window's way.
        if (setup & 2)
        {
            m_recording = nullptr;
            m_stream.reset(new vCFileStream());
        }
        vfuzz::RemoveFile(m_file);
        if (setup & 1)
        {
            const uint32_t length = in.Length(vfuzz::kStreamFileLimit);
            const uint8_t seed = in.Byte();
            vfuzz::WriteWholeFile(m_file, Content(length, seed, setup >> 1));
        }
    }

    void Step(vfuzz::Input& in)
    {
        uint8_t op = in.Byte() % vfuzz::kStreamOpCount;
        if (m_ended)
            return;
        if (op == vfuzz::kStreamFailWriteBacks)
        {
            op = in.Byte() % vfuzz::kStreamOpCount;
            if (op != vfuzz::kStreamRead && op != vfuzz::kStreamReadString && op != vfuzz::kStreamReadStringLength)
                return;
            {
                FailingWrites failing;
                m_writesFail = true;
                Operate(op, in);
                m_writesFail = false;
            }
            CheckPlace();
            return;
        }
        if (op == vfuzz::kStreamFailAllocations)
        {
            const uint8_t spare = in.Byte() % 8;
            op = in.Byte() % vfuzz::kStreamOpCount;
            if (op == vfuzz::kStreamFailAllocations)
                return;
            bool raised = false;
            {
                FailingAllocations failing(spare);
                try
                {
                    Operate(op, in);
                }
                catch (const std::bad_alloc&)
                {
                    raised = true;
                }
            }
            // Nothing of the model changed: the stream, its window included, must be where it was.
            // The loads made before the raise are the stream's own affair; those of the
            // operations that follow must be the model's.
            if (raised)
            {
                if (m_recording != nullptr)
                    m_recording->loads.clear();
                m_loads.clear();
            }
            CheckPlace();
            return;
        }
        Operate(op, in);
        CheckPlace();
    }

    void Operate(uint8_t op, vfuzz::Input& in)
    {
        switch (op)
        {
        case vfuzz::kStreamOpen:
            Open(in);
            break;
        case vfuzz::kStreamClose:
            Close();
            break;
        case vfuzz::kStreamRead:
            Read(in.Length(kStreamLengthLimit), false);
            break;
        case vfuzz::kStreamReadString:
            ReadNulTerminated();
            break;
        case vfuzz::kStreamReadStringLength:
            Read(in.Length(kStreamLengthLimit), true);
            break;
        case vfuzz::kStreamSeek:
        {
            const uint8_t origin = in.Byte() % 4; // 3: an origin value of no meaning, taken as the start
            const uint8_t form = in.Byte();
            const int32_t offset = static_cast<int32_t>((form & 1) ? in.U32() : in.Length(kStreamLengthLimit) * ((form & 2) ? -1u : 1u));
            Seek(offset, origin, false);
            break;
        }
        case vfuzz::kStreamSkip:
        {
            const uint8_t form = in.Byte();
            const int32_t offset = static_cast<int32_t>((form & 1) ? in.U32() : in.Length(kStreamLengthLimit) * ((form & 2) ? -1u : 1u));
            Seek(offset, vESeekMode_Current, true);
            break;
        }
        case vfuzz::kStreamWrite:
        case vfuzz::kStreamWriteString:
        {
            const uint32_t length = in.Length(kStreamLengthLimit);
            const uint8_t seed = in.Byte();
            Write(Content(length, seed, in.Byte()), op == vfuzz::kStreamWriteString);
            break;
        }
        case vfuzz::kStreamShrinkFile:
            Shrink(in.Length(kStreamLengthLimit));
            break;
        default:
            break;
        }
    }

    void Finish()
    {
        const Model before = m;
        m_stream.reset(); // destruction writes back and closes
        if (before.open && !m_ended)
            CheckDisk(before);
    }

private:
    void CheckPlace()
    {
        VFUZZ_CHECK_EQ(m_stream->Tell(), m.open ? m.position : 0u);
        VFUZZ_CHECK_EQ(m_stream->GetSize(), m.open ? m.Size() : 0u);
        // Once the file was shortened, loads may fail and the window is emptied: its place is no
        // longer the model's.
        if (m_recording != nullptr)
        {
            if (m.Tracked())
                VFUZZ_CHECK(m_recording->loads == m_loads);
            m_recording->loads.clear();
        }
        m_loads.clear();
    }

    // The window moved to hold `target`, the stream being `size` bytes long: its new place, and
    // the load that the move asks for.
    void MoveWindow(uint32_t target, uint32_t size)
    {
        const bool readable = (m.mode & vEOpenMode_Read) != 0;
        const bool writable = (m.mode & vEOpenMode_Write) != 0;
        const uint32_t backMargin = readable ? kBackMargin : 0;
        const uint32_t endRoom = !readable ? kWindow : writable ? kBackMargin : 0;
        const uint32_t lastStart = size - std::min(size, kWindow - endRoom);
        const uint32_t newStart = target <= backMargin ? 0 : std::min(target - backMargin, lastStart);
        const uint32_t oldStart = m.windowStart;
        m.windowStart = newStart;
        if (!readable)
            return;
        const uint32_t fill = std::min(size - newStart, kWindow);
        if (m.windowSize == 0)
            m_loads.push_back({newStart, fill});
        else
        {
            // The distance as a signed 32-bit value; one that wraps back to the first window
            // loads its whole place (out of reach of these file sizes).
            int32_t delta = static_cast<int32_t>(newStart - oldStart);
            if (newStart < oldStart && delta > 0)
                delta = -int32_t(kWindow);
            delta = std::clamp(delta, -int32_t(kWindow), int32_t(kWindow));
            if (delta >= 0)
                m_loads.push_back({newStart + kWindow - uint32_t(delta), uint32_t(delta)});
            else
                m_loads.push_back({newStart, uint32_t(-delta)});
        }
        m.windowSize = fill;
    }

    // The window's moves of a Read of n > 0 bytes from the position, which the stream accepted.
    void WindowRead(uint32_t n)
    {
        uint32_t at = m.position;
        for (;;)
        {
            const uint32_t piece = std::min(n, m.windowStart + m.windowSize - at);
            at += piece;
            n -= piece;
            if (n == 0)
                return;
            MoveWindow(at, m.Size());
        }
    }

    // The same for a NUL-terminated ReadString: the window moves while the string runs to its end
    // and the stream goes on.
    void WindowReadString()
    {
        uint32_t at = m.position;
        for (;;)
        {
            const uint32_t end = m.windowStart + m.windowSize;
            const size_t nul = m.content.find('\0', at);
            if (nul != std::string::npos && nul < end)
                return;
            at = end;
            if (at == m.Size())
                return;
            MoveWindow(at, m.Size());
        }
    }

    // The same for a Write of n bytes, which the stream accepted; the stream grows as it goes.
    void WindowWrite(uint32_t n)
    {
        uint32_t at = m.position;
        uint32_t size = m.Size();
        for (;;)
        {
            const uint32_t piece = std::min(n, m.windowStart + kWindow - at);
            at += piece;
            n -= piece;
            m.windowSize = std::max(m.windowSize, at - m.windowStart);
            size = std::max(size, at);
            if (n == 0)
                return;
            MoveWindow(at, size);
        }
    }

    // The file after the stream `model` describes was closed.
    void CheckDisk(const Model& model)
    {
        bool exists = false;
        const std::string disk = vfuzz::ReadWholeFile(model.path, &exists);
        VFUZZ_CHECK(exists);
        if (!model.shrunk)
        {
            VFUZZ_CHECK_EQ(disk.size(), model.content.size());
            VFUZZ_CHECK(disk == model.content);
            return;
        }
        // Cut-off bytes may be missing; every byte the stream wrote since is there.
        VFUZZ_CHECK(disk.size() <= model.content.size());
        for (uint32_t i = 0; i < model.Size(); ++i)
        {
            if (i < disk.size())
                VFUZZ_CHECK(model.Allowed(i, disk[i]));
            else
                VFUZZ_CHECK(model.doubt[i] != kSure);
        }
    }

    // The bytes [from, from + bytes.size()) of a read.
    void CheckRead(uint32_t from, const std::string& bytes) const
    {
        if (!m.shrunk)
        {
            VFUZZ_CHECK(bytes == m.content.substr(from, bytes.size()));
            return;
        }
        for (uint32_t k = 0; k < bytes.size(); ++k)
            VFUZZ_CHECK(m.Allowed(from + k, bytes[k]));
    }

    // The model of a write of `bytes` at the position that reached `end`.
    void Wrote(const std::string& bytes, uint32_t end)
    {
        m.wrote = true; // even of 0 bytes: the stream now gathers from here
        const uint32_t n = end - m.position;
        if (m.content.size() < end)
            m.content.resize(end);
        m.content.replace(m.position, n, bytes, 0, n);
        if (m.shrunk)
        {
            m.doubt.resize(m.content.size(), kSure);
            std::fill(m.doubt.begin() + m.position, m.doubt.begin() + end, kSure);
        }
        Advanced(end);
    }

    // The position moved on to `end` by a read or a write. Gathered bytes reach from where the
    // stream began to gather up to the position, read ones included; written back past the end
    // of a shortened file, they leave a hole in front of them.
    void Advanced(uint32_t end)
    {
        if (m.shrunk && m.wrote && (m.mode & vEOpenMode_Write) != 0)
            for (uint32_t i = 0; i < end; ++i)
                if (m.doubt[i] == kMaybeGone)
                    m.doubt[i] = kMaybeHole;
        m.position = end;
    }

    void Open(vfuzz::Input& in)
    {
        const uint8_t choice = in.Byte();
        const std::string& path = (choice & 1) ? m_missing : m_file;
        const uint32_t mode = (choice >> 1) % 4;
        const bool closeFirst = (choice & 8) != 0;
        // Write-behind changes only when write-backs reach the file, never what it holds.
        m_stream->SetWriteBehind((choice & 16) != 0);

        // Open on an open stream closes it first, its gathered bytes written back; either way the
        // file then holds the model's content, which a new reading open finds again.
        if (closeFirst && m.open)
            Close();
        const Model before = m;

        bool existed = false;
        vfuzz::ReadWholeFile(path, &existed);
        vfuzz::ErrorMark mark;
        const bool result = m_stream->Open(vCString(path.c_str()), mode);

        const bool missingFolder = (&path == &m_missing);
        bool exists = false;
        const std::string disk = vfuzz::ReadWholeFile(path, &exists);
        if (before.open && !(mode == vEOpenMode_Write && !missingFolder))
            CheckDisk(before);
        const bool fails = mode == 0 || missingFolder || (mode == vEOpenMode_Read && !existed);
        if (fails)
        {
            const Expected failure{vEErrorCode_CannotOpen, 289,
                                   "Can't open the file \"" + path +
                                       (mode == vEOpenMode_Read ? "\" for reading." : "\" for writing.")};
            CheckOutcome(result, mark, &failure);
            VFUZZ_CHECK(m_stream->GetFilePath().GetLength() == 0);
            m = Model();
            return;
        }
        CheckOutcome(result, mark, nullptr);
        VFUZZ_CHECK(std::string(m_stream->GetFilePath().GetText()) == path);
        m = Model();
        m.open = true;
        m.mode = mode;
        m.path = path;
        if (mode == vEOpenMode_Write)
            VFUZZ_CHECK_EQ(disk.size(), size_t(0)); // emptied at once
        m.content = disk;
        MoveWindow(0, m.Size());
    }

    void Close()
    {
        const Model before = m;
        const bool result = m_stream->Close();
        VFUZZ_CHECK(result);
        VFUZZ_CHECK(m_stream->GetFilePath().GetLength() == 0);
        if (before.open)
            CheckDisk(before);
        m = Model();
    }

    // Whether a read failed because the window it had to move could not be written back. It
    // must then have taken nothing (`untouched` tells, asked only then); the sequence ends, as
    // the file lacks bytes the model holds.
    template <typename Untouched>
    bool WriteBackFailed(bool result, const vfuzz::ErrorMark& mark, Untouched untouched)
    {
        const std::vector<const vCError*> records = mark.Since();
        if (!m_writesFail || result || records.empty() || records[0]->code != vEErrorCode_WriteFailed)
            return false;
        VFUZZ_CHECK(m.Readable() && m.Writable());
        VFUZZ_CHECK_EQ(records.size(), size_t(1));
        VFUZZ_CHECK(std::string(records[0]->sourceFile) == kSource);
        VFUZZ_CHECK_EQ(m_stream->Tell(), m.position);
        VFUZZ_CHECK(untouched());
        m_ended = true;
        return true;
    }

    void Read(uint32_t n, bool intoString)
    {
        std::string buffer(n, '\x5A');
        vCString s("stale");
        vfuzz::ErrorMark mark;
        const bool result = intoString ? m_stream->ReadString(s, n) : m_stream->Read(&buffer[0], n);
        if (WriteBackFailed(result, mark, [&] {
                return intoString ? std::string(s.GetText()) == "stale" : buffer == std::string(n, '\x5A');
            }))
            return;

        const Expected* failure = nullptr;
        if (n == 0)
            failure = nullptr;
        else if (!m.Readable())
            failure = &kReadNotReadable;
        else if (n > m.Size() - m.position)
            failure = &kReadPastEnd;
        if (intoString)
        {
            // A refused length leaves the string; one that was taken sizes it, whatever the load.
            if (failure != nullptr)
            {
                VFUZZ_CHECK(std::string(s.GetText()) == "stale");
                VFUZZ_CHECK_EQ(s.GetLength(), 5u);
            }
            else
                VFUZZ_CHECK_EQ(s.GetLength(), n);
            buffer.assign(s.GetText(), s.GetLength());
        }

        if (failure == nullptr && n != 0 && m.shrunk && !result)
        {
            // Bytes the shortened file no longer has: refused, and the position went no further
            // than the bytes that were delivered.
            CheckOutcome(result, mark, &kLoadShort);
            const uint32_t reached = m_stream->Tell();
            VFUZZ_CHECK(reached >= m.position && reached <= m.position + n);
            Advanced(reached);
            return;
        }
        CheckOutcome(result, mark, failure);
        if (failure != nullptr)
            return;
        if (n != 0 && m.Tracked())
            WindowRead(n);
        CheckRead(m.position, buffer);
        Advanced(m.position + n);
    }

    void ReadNulTerminated()
    {
        vCString s("stale");
        vfuzz::ErrorMark mark;
        const bool result = m_stream->ReadString(s);
        if (WriteBackFailed(result, mark, [&] { return std::string(s.GetText()) == "stale"; }))
            return;
        const Expected* failure = nullptr;
        if (!m.Readable())
            failure = &kReadStringNotReadable;
        else if (m.position == m.Size())
            failure = &kReadStringAtEnd;

        if (failure == nullptr && m.shrunk && !result)
        {
            CheckOutcome(result, mark, &kLoadShort);
            const uint32_t reached = m_stream->Tell();
            VFUZZ_CHECK(reached >= m.position && reached <= m.Size());
            Advanced(reached);
            return;
        }
        CheckOutcome(result, mark, failure);
        if (failure != nullptr)
            return;
        if (m.shrunk)
        {
            // A zero in a hole may end the string early; the string runs to a NUL or to the end.
            const std::string got(s.GetText(), s.GetLength());
            VFUZZ_CHECK(got.find('\0') == std::string::npos);
            CheckRead(m.position, got);
            const uint32_t end = m.position + s.GetLength();
            const uint32_t reached = m_stream->Tell();
            if (end == m.Size())
                VFUZZ_CHECK_EQ(reached, end);
            else
            {
                VFUZZ_CHECK_EQ(reached, end + 1);
                VFUZZ_CHECK(m.Allowed(end, '\0'));
            }
            Advanced(reached);
            return;
        }
        if (m.Tracked())
            WindowReadString();
        const size_t nul = m.content.find('\0', m.position);
        const size_t end = nul == std::string::npos ? m.content.size() : nul;
        const std::string expected = m.content.substr(m.position, end - m.position);
        VFUZZ_CHECK_EQ(s.GetLength(), static_cast<uint32_t>(expected.size()));
        VFUZZ_CHECK(std::string(s.GetText(), s.GetLength()) == expected);
        m.position = static_cast<uint32_t>(nul == std::string::npos ? end : end + 1);
    }

    void Seek(int32_t offset, uint8_t origin, bool viaSkip)
    {
        vfuzz::ErrorMark mark;
        const bool result = viaSkip ? m_stream->Skip(offset) : m_stream->Seek(offset, static_cast<vESeekMode>(origin));
        if (!m.open)
        {
            CheckOutcome(result, mark, &kSeekNotOpen);
            return;
        }
        uint32_t target = static_cast<uint32_t>(offset);
        if (origin == vESeekMode_Current)
            target = m.position + static_cast<uint32_t>(offset);
        else if (origin == vESeekMode_End)
            target = m.Size() - static_cast<uint32_t>(offset);
        if (target > m.Size())
        {
            CheckOutcome(result, mark, &kSeekPastEnd);
            return;
        }
        if (m.shrunk && m.Readable() && !result)
        {
            // The window's new place lies where the file has no bytes any more; the position
            // is at the target, and the next access tries again.
            CheckOutcome(result, mark, &kLoadShort);
            VFUZZ_CHECK_EQ(m_stream->Tell(), target);
            m.position = target;
            return;
        }
        CheckOutcome(result, mark, nullptr);
        // Just behind the window's last byte still counts as inside.
        if (m.Tracked() && (target < m.windowStart || target - m.windowStart > m.windowSize))
            MoveWindow(target, m.Size());
        m.position = target;
    }

    void Write(const std::string& bytes, bool asString)
    {
        const uint32_t n = static_cast<uint32_t>(bytes.size());
        if (m.Writable() && m.position + n > kStreamContentLimit)
            return;
        vfuzz::ErrorMark mark;
        bool result = false;
        if (asString)
        {
            vCString s;
            s.AssignBuffer(bytes.data(), n); // a length of 0 with a present text measures it: ""
            result = m_stream->WriteString(s);
        }
        else
        {
            result = m_stream->Write(bytes.data(), n);
        }
        if (!m.Writable())
        {
            CheckOutcome(result, mark, &kWriteNotWritable);
            return;
        }
        if (m.shrunk && m.Readable() && !result)
        {
            // A read-write window that moves loads its new place; the bytes up to there were
            // written (and written back), the rest not.
            CheckOutcome(result, mark, &kLoadShort);
            const uint32_t reached = m_stream->Tell();
            VFUZZ_CHECK(reached >= m.position && reached < m.position + n);
            Wrote(bytes, reached);
            return;
        }
        CheckOutcome(result, mark, nullptr);
        if (m.Tracked())
            WindowWrite(n);
        Wrote(bytes, m.position + n);
    }

    // Another program truncates the file while the stream is open on it, in any mode.
    void Shrink(uint32_t length)
    {
        if (!m.open || length >= m.Size())
            return;
        std::string disk = vfuzz::ReadWholeFile(m_file);
        if (length < disk.size())
            vfuzz::WriteWholeFile(m_file, disk.substr(0, length));
        m.shrunk = true;
        m.doubt.resize(m.content.size(), kSure);
        // Bytes gathered before may be written back later, past the new end, leaving a hole.
        const uint8_t cut = m.wrote ? kMaybeHole : kMaybeGone;
        for (uint32_t i = length; i < m.Size(); ++i)
            m.doubt[i] = std::max(m.doubt[i], cut);
    }

    std::string m_file;
    std::string m_missing;
    RecordingStream* m_recording = new RecordingStream();
    std::unique_ptr<vCFileStream> m_stream{m_recording};
    Model m;
    std::vector<Load> m_loads; // what the model expects the stream to have loaded in this step
    bool m_writesFail = false; // every write to the file fails during this operation
    bool m_ended = false;      // a write-back failed: the file no longer follows the model
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vfuzz::Input in(data, size);
    {
        Run run;
        run.Prepare(in);
        while (!in.Empty())
            run.Step(in);
        run.Finish();
    }
    vfuzz::TrimErrorChain();
    return 0;
}
