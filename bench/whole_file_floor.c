/* The least a conversion that holds the whole file in memory can cost: one read of the input
 * into a huge-page-advised buffer and one write of the output from it, both in 16 MiB positioned
 * pieces, nothing else (no parsing, no checks, no temporary file). bench/run-bench.py builds it
 * and times it beside xsndconv and cp.
 *
 *   whole_file_floor wrap   INPUT OUTPUT   OUTPUT = a 139-byte header, then INPUT
 *   whole_file_floor unwrap INPUT OUTPUT   OUTPUT = INPUT without its first 139 bytes
 *
 * OUTPUT must not exist: each run writes a new file, as the tool's runs do. The header's bytes
 * are a fixed filler; only their number matters here. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum
{
    kHeaderSize = 139,
    kPiece = 16 << 20,
    kHugePage = 2 << 20
};

static int Fail(const char* what)
{
    perror(what);
    return 1;
}

/* Whole pieces until count bytes have moved; a short transfer continues where it stopped. */
static int ReadAll(int fd, char* to, size_t count)
{
    size_t done = 0;
    while (done < count)
    {
        const size_t piece = count - done < kPiece ? count - done : kPiece;
        const ssize_t got = pread(fd, to + done, piece, (off_t)done);
        if (got <= 0)
            return 0;
        done += (size_t)got;
    }
    return 1;
}

static int WriteAll(int fd, const char* from, size_t count)
{
    size_t done = 0;
    while (done < count)
    {
        const size_t piece = count - done < kPiece ? count - done : kPiece;
        const ssize_t put = pwrite(fd, from + done, piece, (off_t)done);
        if (put <= 0)
            return 0;
        done += (size_t)put;
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 4 || (strcmp(argv[1], "wrap") != 0 && strcmp(argv[1], "unwrap") != 0))
    {
        fprintf(stderr, "usage: %s wrap|unwrap INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    const int wrap = strcmp(argv[1], "wrap") == 0;
    const int in = open(argv[2], O_RDONLY);
    struct stat status;
    if (in < 0 || fstat(in, &status) != 0)
        return Fail(argv[2]);
    const size_t size = (size_t)status.st_size;
    if (!wrap && size < kHeaderSize)
    {
        fprintf(stderr, "%s: shorter than the header\n", argv[2]);
        return 1;
    }

    /* Wrapping reads the input behind room for the header, so the output leaves in one piece. */
    const size_t offset = wrap ? kHeaderSize : 0;
    const size_t length = (offset + size + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = NULL;
    if (posix_memalign(&memory, kHugePage, length) != 0)
        return Fail("posix_memalign");
    madvise(memory, length, MADV_HUGEPAGE);
    char* const buffer = memory;

    if (!ReadAll(in, buffer + offset, size))
        return Fail(argv[2]);
    close(in);
    if (wrap)
        memset(buffer, 'H', kHeaderSize);

    const int out = open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (out < 0)
        return Fail(argv[3]);
    const char* const from = wrap ? buffer : buffer + kHeaderSize;
    const size_t count = wrap ? kHeaderSize + size : size - kHeaderSize;
    if (!WriteAll(out, from, count) || close(out) != 0)
        return Fail(argv[3]);
    free(memory);
    return 0;
}
