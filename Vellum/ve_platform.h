// Everything that differs between Windows, POSIX and the page (WebAssembly) lives behind this
// header; no other file of the project tests a platform macro. Its four concerns have a section
// each below, and a platform file each (or a few) per system:
//   - the file calls: ve_platform_posix_file.cpp, which the page builds too (the progress of its
//     transfers comes from ve_platform_web.cpp); ve_platform_win_file.cpp.
//   - the replacement of an output: ve_platform_posix_output.cpp, with ve_platform_posix_links.cpp
//     (the walk of the output path's links, the folders held open) and ve_platform_posix_acl.cpp
//     (ACLs); ve_platform_win_output.cpp; ve_platform_web.cpp.
//   - the endings that must not leave a temporary file behind: ve_platform_posix_endings.cpp;
//     ve_platform_win_endings.cpp; none on the page (ve_platform_web.cpp).
//   - the console, the arguments and the clock: ve_platform_posix_console.cpp;
//     ve_platform_win_console.cpp; ve_platform_web.cpp, where the console is the page.
// ve_platform.cpp holds what the C library gives alike everywhere (the clock, flushing and reading
// the console, the step hook); ve_platform_shared.h what the platform files share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class vCString;

// --- File calls ----------------------------------------------------------------------------------
//
// Paths, opening, seeking and positioned transfers beneath the file stream's window, and the
// memory that a whole file is read into.

#if defined(_WIN32)
inline constexpr char vPathSeparator = '\\';
#else
inline constexpr char vPathSeparator = '/';
#endif

// Windows separates paths at '/' and at the backslash alike; on POSIX '/' is the only separator
// and a backslash is an ordinary character of a file name ("a\\b.wav" is one file).
#if defined(_WIN32)
inline constexpr bool vBackslashSeparates = true;
#else
inline constexpr bool vBackslashSeparates = false;
#endif

// fopen with large-file support: files up to 4 GiB - 1 must open on 32-bit builds too. The
// file is unbuffered: its callers read and write whole windows, which the C library then passes
// to the system in one call each, without copying them through a buffer of its own.
// A directory is refused in every mode. A file opened only for reading ("rb") must be a regular
// file: a FIFO, socket or device is refused, judged from the opened handle and opened without
// waiting for a peer, so that a FIFO with no writer cannot hold the caller for ever.
FILE* vPlatformOpenFile(const char* path, const char* mode);

// Positions the file at an absolute 64-bit offset; false when the C library refuses.
bool vPlatformSeek(FILE* file, uint64_t offset);

// The file's length, found by seeking to its end (the file is left positioned there).
bool vPlatformFileLength(FILE* file, uint64_t& length);

// Positioned transfers read and write at an absolute 64-bit offset of an open file, on the
// descriptor (POSIX: pread, pwrite) or handle (Windows: ReadFile, WriteFile with an OVERLAPPED
// offset) beneath its FILE*, with no separate positioning call and without the C library's buffer.
// Only for files with positions (vPlatformHasPositions) that were not opened for appending (which a
// positioned write would pass by on Windows). The FILE*'s buffer is left alone, and on POSIX its
// position too; on Windows a positioned ReadFile or WriteFile moves the handle's file pointer,
// which the FILE* shares. Harmless as the library uses them: such a file is read and written only
// through these calls, and after them only closed through its FILE*.

// True for a regular (disk) file, whose bytes are addressed by offset; false for a device, a
// pipe or a socket.
bool vPlatformHasPositions(FILE* file);

// True when the FILE* is known not to have been opened for appending (POSIX: O_APPEND is not
// set). On Windows, whose C runtime keeps that flag to itself, true only for the pending
// temporary file's stream (vPlatformCreateTemporaryFile).
bool vPlatformKnownNotAppending(FILE* file);

// The most bytes one system call is asked to move: large transfers go in pieces of this size.
inline constexpr uint32_t kPlatformLargestTransfer = 1u << 30;

// Reads up to n bytes at `offset`; the count delivered, short at the end of the file or on an
// error. One system call per kPlatformLargestTransfer bytes unless the system delivers less than
// asked before the end.
uint32_t vPlatformReadAt(FILE* file, void* destination, uint64_t offset, uint32_t n);

// Writes n bytes at `offset`; true when all of them were written. `written` is the count that
// reached the file in order from `offset`, all n on success.
bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n, uint32_t& written);
inline bool vPlatformWriteAt(FILE* file, const void* source, uint64_t offset, uint32_t n)
{
    uint32_t written = 0;
    return vPlatformWriteAt(file, source, offset, n, written);
}

// Asks the system to back the block's whole 2 MiB stretches with huge pages, so that filling a
// block of hundreds of MiB costs a few hundred page faults rather than one per 4 KiB. Call it
// before the block is first touched; where there are no huge pages it does nothing.
void vPlatformPreferHugePages(void* block, size_t size);

// Where a large block should start so that vPlatformPreferHugePages covers all of it but a tail:
// the huge page size where there are huge pages (2 MiB), else 1. A block that starts elsewhere
// keeps small pages over its head, up to 2 MiB of them, and each costs a page fault.
size_t vPlatformLargeBlockAlignment();

// --- Replacing an output in one step -------------------------------------------------------------
//
// The output's folder: the guard (vPlatformIsSameFile) opens the folder of the output path once
// and holds it; vPlatformExamineOutput of the same path looks through that handle, and holds the
// folder of a link's final target too; the temporary file is created in that folder and the
// commit replaces the name there, so that a folder renamed or swapped meanwhile cannot redirect
// any step (POSIX: descriptors and openat, fstatat, renameat; Windows: handles that keep the
// folders from being renamed or removed). Every link that the output path passes through, in the
// middle as at its end, must pass the protected-symlinks rule first. A path that the guard did not
// hold is opened by vPlatformExamineOutput itself.
//
// A replacement writes a temporary file beside its target and moves it into the target's place
// only once it is complete, so that the target holds its old bytes or the new ones, never a mix.
// One temporary file at a time is pending in a process; its name is kept where the interrupt
// handlers find it.

// Whether `path` names the file that `file` is open on, however it is spelled, judged from the
// open file's own identity (POSIX: device and inode from fstat; Windows: volume serial number and
// file index of its handle) and that of whatever `path` names now. Only "not found" at `path` (or
// a name too long to exist) means another file. False, with `same` false, when it cannot be told:
// the open file's identity or the look at `path` failed otherwise (EIO or ESTALE on a network or
// FUSE file system, EACCES, a loop of links). A link that vPlatformExamineOutput refuses to follow
// (planted in a shared folder) is not followed here either; it counts as another file, and the
// output's examination refuses it.
// This is the guard of an output: before it looks, it opens the folder that `path` names a file
// of and holds it (see "The output's folder" above), and it remembers the open file's identity,
// which the commit checks once more.
bool vPlatformIsSameFile(FILE* file, const char* path, bool& same);

enum vEOutputTarget
{
    vEOutputTarget_Missing,     // nothing at the path: a new file goes there
    vEOutputTarget_File,        // a regular file we may write, or a symbolic link to one
    vEOutputTarget_Refused,     // a directory, FIFO, device, socket, a dangling link, a read-only file
    vEOutputTarget_PlantedLink, // POSIX: a link that the protected-symlinks rule forbids following
};

// Looks at what stands at `path` without opening it. `target` receives the path that is to be
// replaced: the final target of a symbolic link (so that the link stays a link), else `path`.
// Before it follows a link, every link of the chain passes the rule that Linux applies with
// fs.protected_symlinks=1, whether or not the system enforces it (rename replaces a link's target
// without the kernel's check): a link in a sticky folder that everyone may write is followed only
// when it belongs to the user or to the folder's owner.
vEOutputTarget vPlatformExamineOutput(const char* path, vCString& target);

// Creates `path` exclusively (never an existing file or link) for writing, unbuffered like
// vPlatformOpenFile, and makes it the pending temporary file. On POSIX it is readable by its owner
// only until the commit. Null on failure; `nameTaken` tells whether something already stood at the
// path, so that the caller may try another name.
FILE* vPlatformCreateTemporaryFile(const char* path, bool& nameTaken);

// After the pending file's stream has been closed: moves it to `target` in one step, replacing what
// is there. An existing target passes on its permission bits (POSIX; never a set-id bit), its owner
// and group where the user may give them (in another group than the replaced file's, the group gets
// no more than others), and the new file is flushed to the disk first, so that a power cut cannot
// leave an empty file in the old one's place; a new output gets what a plain create would give
// (0666 less the umask). Only "not found" counts as nothing at `target`: any other failure to look
// at it, to give the owner, to set the mode or to flush fails the commit. Right before the move,
// what stands at `target` is looked at once more: a symbolic link (where the examination saw none)
// or the file that the guard found open as the input fails the commit. False when a step failed;
// the file is then still pending, and `nameTaken` (where given) tells whether another file (not a
// folder) took the name of a new output meanwhile, which is why it failed.
bool vPlatformCommitTemporaryFile(const char* target, bool* nameTaken = nullptr);

// Closes the output's folders held for the guard and the examination, and forgets the input's
// identity. The pending file, if any, keeps a handle of its own.
void vPlatformReleaseOutputFolder();

// Removes the pending temporary file, if there is one. Also what the interrupt handlers call.
// False when it could not be removed.
bool vPlatformAbandonTemporaryFile();

// The name of the temporary file that vPlatformAbandonTemporaryFile last failed to remove, null
// when the last one removed it or found none. Kept in storage of its own, for the report of a run
// that memory ran out in, which must name the leftover without a string.
const char* vPlatformUnremovedTemporaryFile();

// For tests: `hook` is called with the step's name inside each step of creating and committing
// the pending file in which a crash must still remove it: "create" (the file exists), "owner",
// "mode" and "flush" (POSIX; on Windows only "flush"), "move" (just before the rename). Null, the
// default, calls nothing.
using vPlatformStepHook = void (*)(const char* step);
void vPlatformSetStepHook(vPlatformStepHook hook);

// This process's id, for names that no other running process uses.
uint32_t vPlatformProcessId();

// --- Endings -------------------------------------------------------------------------------------

// Every ending that can be caught removes the pending temporary file, then ends the process as it
// would have ended (a core dump included): on POSIX every signal from 1 to the last real-time one
// whose default action ends the process (but those that the C library keeps for itself), interrupts
// and crashes alike (the handlers run on a stack of their own, so that a
// stack overflow is caught too); on Windows Ctrl+C, Ctrl+Break, closing the console, a crash that
// nothing handles and abort(). A lost reader of standard output (SIGPIPE) and a file-size limit
// (SIGXFSZ) become failed writes instead of an end without a word. A signal that the caller's
// parent set to be ignored stays ignored, but for a crash that this process raised itself (a
// fault, abort()), which ends it all the same and so removes the file first. The crashes are never
// held off, not even while the pending file changes. Only SIGKILL, a power cut or a machine crash
// can leave a temporary file behind.
void vPlatformInstallInterruptHandlers();

// --- The console, the arguments and the clock ----------------------------------------------------

// Writes bytes to standard output unchanged, however they look (never used as a format).
void vPlatformWriteConsole(const char* text, uint32_t length);
void vPlatformFlushConsole();

// One character from standard input, or -1 at the end of input.
int vPlatformReadConsoleChar();

// False when command-line argument `index` reached main altered. On Windows the narrow
// arguments are the command line in the process's ANSI code page. The executable's manifest asks
// for UTF-8 (65001), which Windows 10 1903 and later grant; older systems keep a legacy code page,
// where a character that the code page lacks becomes '?' or a look-alike ("ā.wav" arrives as
// "a.wav"), so the argument may name another file than the one dropped. Always true where
// arguments arrive as they were given.
bool vPlatformArgumentIsExact(int index);

// The decision behind vPlatformArgumentIsExact, for any code page: true when `argument`, as
// Windows holds it (UTF-16), converts into the narrow code page `codePage` without a character
// lost or replaced. Under UTF-8 only a lone surrogate half, which a Windows name may hold, has
// no narrow form. Always true where arguments are not converted (POSIX).
bool vPlatformArgumentFitsCodePage(const wchar_t* argument, uint32_t codePage);

// Current calendar time in whole seconds since 1970-01-01 00:00:00 UTC.
int64_t vPlatformNow();
