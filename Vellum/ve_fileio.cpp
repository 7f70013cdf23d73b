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
