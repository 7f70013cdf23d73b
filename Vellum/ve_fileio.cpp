#include "ve_fileio.h"

#include "ve_platform.h"

#include <algorithm>
#include <cstring>
#include <new>

void vCFileIO::Begin(FILE* file, Plan plan, bool pastTheLibrary)
{
    End();
    m_file = file;
    m_positioned = vPlatformHasPositions(file);
    m_pastTheLibrary = m_positioned && pastTheLibrary;
    m_plan = m_positioned ? plan : Plan::Direct;
}

void vCFileIO::End()
{
    m_file = nullptr;
    m_positioned = false;
    m_pastTheLibrary = false;
    m_plan = Plan::Direct;
    m_aheadSize = 0;
    // The first load of a file reads only its own bytes: a stream that reads one window and
    // stops (a small file, a header) costs no block.
    m_lastLoadEnd = UINT64_MAX;
    m_gatheredSize = 0;
}

unsigned char* vCFileIO::Block(std::unique_ptr<unsigned char[]>& block)
{
    // Not zero-filled: a block's bytes are always written before they are used. Null when the
    // memory cannot be had: the caller then transfers directly, as without a plan.
    if (!block)
        block.reset(new (std::nothrow) unsigned char[kFileBlockSize]);
    return block.get();
}

uint32_t vCFileIO::LoadThroughLibrary(void* destination, uint64_t offset, uint32_t n)
{
    if (!vPlatformSeek(m_file, offset))
        return 0;
    return static_cast<uint32_t>(std::fread(destination, 1, n, m_file));
}

vCFileIO::Outcome vCFileIO::StoreThroughLibrary(const void* source, uint64_t offset, uint32_t n)
{
    if (!vPlatformSeek(m_file, offset))
        return Outcome::SeekFailed;
    const size_t written = std::fwrite(source, 1, n, m_file);
    const bool flushed = std::fflush(m_file) == 0;
    if (written != n)
        return Outcome::WriteShort;
    return flushed ? Outcome::Written : Outcome::FlushFailed;
}

uint32_t vCFileIO::ReadAt(void* destination, uint64_t offset, uint32_t n)
{
    if (m_pastTheLibrary)
        return vPlatformReadAt(m_file, destination, offset, n);
    return LoadThroughLibrary(destination, offset, n);
}

vCFileIO::Outcome vCFileIO::WriteAt(const void* source, uint64_t offset, uint32_t n)
{
    if (m_pastTheLibrary)
        return vPlatformWriteAt(m_file, source, offset, n) ? Outcome::Written : Outcome::WriteShort;
    return StoreThroughLibrary(source, offset, n);
}

uint32_t vCFileIO::Load(void* destination, uint64_t offset, uint32_t n, uint64_t knownEnd)
{
    // Nothing to move; the read-ahead block may not even exist yet.
    if (n == 0)
        return 0;
    if (!m_positioned)
        return LoadThroughLibrary(destination, offset, n);

    const uint64_t end = offset + n;
    const bool continues = offset == m_lastLoadEnd;
    m_lastLoadEnd = end;
    if (m_plan != Plan::ReadAhead || n > kFileBlockSize)
        return ReadAt(destination, offset, n);

    const uint64_t aheadEnd = m_aheadStart + m_aheadSize;
    if (offset >= m_aheadStart && end <= aheadEnd)
    {
        std::memcpy(destination, m_ahead.get() + (offset - m_aheadStart), n);
        return n;
    }
    // A load that jumps elsewhere reads only its own bytes and keeps the block, which a step
    // back may still use.
    const bool startsInBlock = offset >= m_aheadStart && offset < aheadEnd;
    if (!continues && !startsInBlock)
        return ReadAt(destination, offset, n);

    unsigned char* block = Block(m_ahead);
    if (block == nullptr)
        return ReadAt(destination, offset, n);

    // The part the block holds is taken from it; the next block follows on where it ends, so
    // that a file read straight through is read once, in whole blocks.
    unsigned char* out = static_cast<unsigned char*>(destination);
    const uint32_t head = startsInBlock ? static_cast<uint32_t>(aheadEnd - offset) : 0;
    if (head != 0)
        std::memcpy(out, m_ahead.get() + (offset - m_aheadStart), head);
    const uint64_t from = offset + head;
    const uint32_t rest = n - head;
    const uint64_t left = knownEnd > from ? knownEnd - from : 0;
    const uint32_t want = static_cast<uint32_t>(std::max<uint64_t>(rest, std::min<uint64_t>(kFileBlockSize, left)));
    m_aheadStart = from;
    m_aheadSize = ReadAt(block, from, want);
    const uint32_t delivered = std::min(rest, m_aheadSize);
    std::memcpy(out + head, block, delivered);
    return head + delivered;
}

vCFileIO::Outcome vCFileIO::Store(const void* source, uint64_t offset, uint32_t n)
{
    if (!m_positioned)
        return StoreThroughLibrary(source, offset, n);
    if (n == 0)
        return Outcome::Written;
    unsigned char* const block = m_plan == Plan::WriteBehind ? Block(m_behind) : nullptr;
    if (block == nullptr)
        return WriteAt(source, offset, n); // nothing can be gathered without the block

    Outcome outcome = Outcome::Written;
    if (m_gatheredSize != 0 && (offset != GatheredEnd() || n > kFileBlockSize - m_gatheredSize))
        outcome = Send();
    if (n > kFileBlockSize)
    {
        const Outcome written = WriteAt(source, offset, n);
        return outcome != Outcome::Written ? outcome : written;
    }
    if (m_gatheredSize == 0)
        m_gatheredStart = offset;
    std::memcpy(block + m_gatheredSize, source, n);
    m_gatheredSize += n;
    if (m_gatheredSize == kFileBlockSize)
    {
        const Outcome sent = Send();
        if (outcome == Outcome::Written)
            outcome = sent;
    }
    return outcome;
}

vCFileIO::Outcome vCFileIO::Send()
{
    if (m_gatheredSize == 0)
        return Outcome::Written;
    const Outcome written = WriteAt(m_behind.get(), m_gatheredStart, m_gatheredSize);
    // Not kept for another attempt: the failure is reported once, by the call that sent them.
    m_gatheredSize = 0;
    return written;
}

uint32_t vCFileIO::LoadRun(void* destination, uint64_t offset, uint32_t n)
{
    unsigned char* out = static_cast<unsigned char*>(destination);
    const uint64_t aheadEnd = m_aheadStart + m_aheadSize;
    uint32_t head = 0;
    if (m_plan == Plan::ReadAhead && offset >= m_aheadStart && offset < aheadEnd)
    {
        head = static_cast<uint32_t>(std::min<uint64_t>(n, aheadEnd - offset));
        std::memcpy(out, m_ahead.get() + (offset - m_aheadStart), head);
    }
    m_lastLoadEnd = offset + n;
    if (head == n)
        return n;
    return head + ReadAt(out + head, offset + head, n - head);
}

namespace {

// One transfer that the write-behind plan makes while a run of stores is gathered: the bytes
// [start, end) go to the file, sent by the store of index `trigger`, before (an early send of
// bytes it does not continue or that leave it no room) or after (a full block) its own bytes
// are gathered.
struct PlannedSend
{
    uint64_t start;
    uint64_t end;
    uint32_t trigger;
    bool beforeItsBytes;
};

} // namespace

vCFileIO::Outcome vCFileIO::StoreRun(const unsigned char* source, uint64_t offset, uint32_t count, uint32_t piece,
                                     uint32_t& stored)
{
    const uint64_t runEnd = offset + uint64_t(count) * piece;
    const uint64_t gatheredStart = m_gatheredStart;
    const uint32_t gatheredSize = m_gatheredSize;
    // The plan's sends, worked out as the stores would make them from the bytes gathered before
    // the run.
    auto simulate = [&](auto&& onSend) {
        uint64_t start = gatheredStart;
        uint64_t size = gatheredSize;
        for (uint32_t i = 0; i < count; ++i)
        {
            const uint64_t at = offset + uint64_t(i) * piece;
            if (size != 0 && (at != start + size || piece > kFileBlockSize - size))
            {
                onSend(PlannedSend{start, start + size, i, true});
                size = 0;
            }
            if (size == 0)
                start = at;
            size += piece;
            if (size == kFileBlockSize)
            {
                onSend(PlannedSend{start, start + size, i, false});
                size = 0;
            }
        }
        return std::pair<uint64_t, uint64_t>(start, size);
    };

    unsigned char* const block = m_plan == Plan::WriteBehind ? Block(m_behind) : nullptr;
    if (block == nullptr || piece > kFileBlockSize)
    {
        // Each store is one transfer of its own: the run is one, stopped where a store would fail.
        uint32_t written = 0;
        const bool complete =
            vPlatformWriteAt(m_file, source, offset, static_cast<uint32_t>(runEnd - offset), written);
        stored = complete ? count : written / piece + 1;
        return complete ? Outcome::Written : Outcome::WriteShort;
    }

    bool anySend = false;
    uint64_t sentEnd = offset;
    const std::pair<uint64_t, uint64_t> left = simulate([&](const PlannedSend& send) {
        anySend = true;
        sentEnd = send.end;
    });
    if (!anySend)
    {
        // Everything is gathered, as the stores would gather it.
        for (uint32_t i = 0; i < count; ++i)
            Store(source + uint64_t(i) * piece, offset + uint64_t(i) * piece, piece);
        stored = count;
        return Outcome::Written;
    }

    // The gathered bytes end where the run starts (a Seek elsewhere sends them), so the sends
    // form one stretch: the gathered bytes, sent first from the block, then the run's own.
    sentEnd = std::max(sentEnd, offset);
    uint32_t written = 0;
    bool complete = true;
    uint64_t failedAt = 0;
    if (m_gatheredSize != 0)
    {
        complete = vPlatformWriteAt(m_file, m_behind.get(), m_gatheredStart, m_gatheredSize, written);
        failedAt = m_gatheredStart + written;
        m_gatheredSize = 0;
    }
    if (complete)
    {
        complete = vPlatformWriteAt(m_file, source, offset, static_cast<uint32_t>(sentEnd - offset), written);
        failedAt = offset + written;
    }
    if (complete)
    {
        stored = count;
        m_gatheredStart = left.first;
        m_gatheredSize = static_cast<uint32_t>(left.second);
        if (left.second != 0)
            std::memcpy(block, source + (left.first - offset), m_gatheredSize);
        return Outcome::Written;
    }

    // The first byte not written lies in one send; the store that made that send is the one that
    // fails, and the bytes it gathers before an early send stay gathered, as Store leaves them.
    PlannedSend failing{0, 0, 0, false};
    bool found = false;
    simulate([&](const PlannedSend& send) {
        if (!found && failedAt >= send.start && failedAt < send.end)
        {
            failing = send;
            found = true;
        }
    });
    stored = failing.trigger + 1;
    if (failing.beforeItsBytes)
    {
        m_gatheredStart = offset + uint64_t(failing.trigger) * piece;
        m_gatheredSize = piece;
        std::memcpy(block, source + uint64_t(failing.trigger) * piece, piece);
    }
    return Outcome::WriteShort;
}
