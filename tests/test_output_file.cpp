// The temporary output: an output replaces what stood at its path in one step, or not at all.
#include "at_step.h"
#include "conversion_support.h"
#include "output_file.h"
#include "test_support.h"

#include "ve_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

using vtest::Listing;

std::vector<std::string> Listing(const vtest::TempDir& dir) { return Listing(dir.Path()); }

std::string Text(const vCString& s) { return std::string(s.GetText(), s.GetLength()); }

std::string Quoted(const char* prefix, const std::string& path, const char* suffix)
{
    return prefix + path + suffix;
}

// Writes `bytes` as the output at `path`; `succeed` false makes the filling report a failure
// after the bytes went out, as a short write would.
vCString WriteBytes(const std::string& path, const Bytes& bytes, bool succeed = true)
{
    return WriteOutputFile(vCString(path.c_str()), [&](vCOutputStream& out) {
        return out.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) && succeed;
    });
}

const Bytes kOld = vtest::Pattern(5000, 1);
const Bytes kNew = vtest::Pattern(30000, 2); // more than one window: written back before closing

// Catches: an output written in place (the old file lost when the write fails), and a temporary
// file left beside it after a failure or after success.
TEST(OutputFile, ReplacesOnSuccessAndKeepsTheOldFileOnFailure)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);

    EXPECT_EQ(Text(WriteBytes(out, kNew, false)), Quoted("Cannot write the file \"", out, "\"."));
    EXPECT_EQ(vtest::ReadFile(out), kOld);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});

    EXPECT_EQ(Text(WriteBytes(out, kNew)), "");
    EXPECT_EQ(vtest::ReadFile(out), kNew);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});

    const std::string fresh = dir.File("new.wav");
    EXPECT_EQ(Text(WriteBytes(fresh, kOld)), "");
    EXPECT_EQ(vtest::ReadFile(fresh), kOld);
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"new.wav", "song._xsnd"}));
}

// Catches: a name that another run could also pick, that lands in another folder than the file
// it replaces, or that grows past the 255 bytes a file name may have.
TEST(OutputFile, TemporaryNameSaysWhatItIsAndStaysBesideItsTarget)
{
    const std::string sep(1, vPathSeparator);
    const std::string folder = "dir" + sep + "sub";
    const vCString target((folder + sep + "song._xsnd").c_str());
    EXPECT_EQ(Text(TemporaryOutputPath(target, 0x1234, 0)), folder + sep + "song._xsnd.xsndconv-1234-0.tmp");
    EXPECT_EQ(Text(TemporaryOutputPath(target, 0x1234, 17)), folder + sep + "song._xsnd.xsndconv-1234-11.tmp");
    EXPECT_NE(Text(TemporaryOutputPath(target, 0x1235, 0)), Text(TemporaryOutputPath(target, 0x1234, 0)));
    EXPECT_EQ(Text(TemporaryOutputPath(vCString("song.wav"), 7, 0)), "song.wav.xsndconv-7-0.tmp");

    const std::string longName(250, 'n');
    const std::string made = Text(TemporaryOutputPath(vCString(longName.c_str()), 0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_LE(made.size(), 255u);
    EXPECT_EQ(made.substr(0, 100), longName.substr(0, 100));
}

// Catches: a temporary name that, once taken by a file an earlier run left behind, makes every
// later run fail, or that is opened and overwritten instead of passed by.
TEST(OutputFile, TakenTemporaryNameIsPassedBy)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    const std::string left = Text(TemporaryOutputPath(vCString(out.c_str()), vPlatformProcessId(), 0));
    vtest::WriteFile(left, "left by a run that was killed");
    EXPECT_EQ(Text(WriteBytes(out, kNew)), "");
    EXPECT_EQ(vtest::ReadFile(out), kNew);
    const Bytes kept = vtest::ReadFile(left);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "left by a run that was killed");
    EXPECT_EQ(Listing(dir).size(), 2u);
}

// A complete file that cannot take a name where nothing stood (here a folder appears there while
// the output is written; Windows meets the same with a name too long for its folder) means the
// output cannot be created, not that its bytes failed.
// Catches: the write-failure message for an output that was never creatable.
TEST(OutputFile, AFreshOutputThatCannotTakeItsNameIsReportedAsNotCreated)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    const vCString message = WriteOutputFile(vCString(out.c_str()), [&](vCOutputStream& stream) {
        std::filesystem::create_directory(out);
        return stream.Write(kNew.data(), static_cast<uint32_t>(kNew.size()));
    });
    EXPECT_EQ(Text(message), Quoted("Cannot open/create the file \"", out, "\"."));
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// What the interrupt handlers (SIGINT, SIGTERM, SIGHUP; Ctrl+C, Ctrl+Break, closing the console)
// do before the process ends is this removal. Signals and console events cannot be sent to a
// process under Wine here, so the removal is tested here, in the state the handlers meet: the
// temporary file still open in the middle of a write.
// Catches: a temporary file left behind by an interrupt, and a replacement that goes on after
// its temporary file was taken away.
TEST(OutputFile, InterruptRemovalTakesTheOpenTemporaryFileAway)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    const vCString message = WriteOutputFile(vCString(out.c_str()), [&](vCOutputStream& stream) {
        const bool written = stream.Write(kNew.data(), static_cast<uint32_t>(kNew.size()));
        EXPECT_EQ(Listing(dir).size(), 2u); // the output and its temporary file
        EXPECT_TRUE(vPlatformAbandonTemporaryFile());
        return written;
    });
    EXPECT_EQ(Text(message), Quoted("Cannot write the file \"", out, "\"."));
    EXPECT_EQ(vtest::ReadFile(out), kOld);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// The temporary file beside `out` while it is written.
using vtest::PendingFile;

// Whether this user may write a file without write permission (root natively). Wine lets root
// open a file that has the read-only attribute for writing, but the attribute still shows, and
// counts: under Wine this is false.
bool WritesReadOnlyFiles(const vtest::TempDir& dir)
{
    if (vBackslashSeparates)
        return false;
    const std::string path = dir.File("read-only probe");
    vtest::WriteFile(path, "probe");
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    FILE* probe = std::fopen(path.c_str(), "ab");
    if (probe != nullptr)
        std::fclose(probe);
    fs::remove(path);
    return probe != nullptr;
}

// When the temporary file cannot be removed after a failure (a file system gone read-only after
// the error that failed the write), the one message says so and names it. Here the removal fails
// because the file became read-only (Windows) or a folder took its name (POSIX).
// Catches: a leftover that nobody is told about.
TEST(OutputFile, TemporaryFileThatCannotBeRemovedIsNamed)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    std::string pending;
    const vCString message = WriteOutputFile(vCString(out.c_str()), [&](vCOutputStream& stream) {
        const bool written = stream.Write(kNew.data(), static_cast<uint32_t>(kNew.size()));
        pending = PendingFile(dir);
        if (vBackslashSeparates)
            fs::permissions(pending, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        else
        {
            fs::remove(pending);
            fs::create_directory(pending);
        }
        EXPECT_TRUE(written);
        return false; // as a failed write would
    });
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(Text(message), "Cannot write the file \"" + out + "\". Its temporary file \"" + pending +
                                 "\" could not be removed.");
    EXPECT_EQ(vtest::ReadFile(out), kOld);
    EXPECT_TRUE(fs::exists(pending));
    fs::permissions(pending, fs::perms::owner_write, fs::perm_options::add);
    fs::remove(pending);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// Set only in the children of the death tests below, where the recursion is to run away.
volatile bool g_recurseForEver = false;

int RecurseUntilTheStackRunsOut(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (!g_recurseForEver)
        return frame[0];
    return RecurseUntilTheStackRunsOut(depth + 1) + frame[0];
}

// Starts writing `out` and crashes by `crash` in the middle of the write, with the handlers that
// the tool installs at start-up.
template <typename Crash>
void CrashWhileWriting(const std::string& out, Crash crash)
{
    vPlatformInstallInterruptHandlers();
    WriteOutputFile(vCString(out.c_str()), [&](vCOutputStream& stream) {
        stream.Write(kNew.data(), static_cast<uint32_t>(kNew.size()));
        crash();
        return true;
    });
}

// The folder of the crash tests. On Windows the child of a death test is a new process that runs
// the test from its start again; it finds the folder of its parent, which checks what the crash
// left, in this variable, instead of making a folder of its own.
constexpr const char* kCrashFolderVariable = "XSNDCONV_TEST_CRASH_FOLDER";

class CrashFolder
{
public:
    CrashFolder()
    {
        const char* inherited = std::getenv(kCrashFolderVariable);
        if (inherited != nullptr && *inherited != '\0')
        {
            m_path = inherited;
            return;
        }
        m_own = std::make_unique<vtest::TempDir>();
        m_path = m_own->Path();
        vtest::SetEnvironmentValue(kCrashFolderVariable, m_path);
    }
    ~CrashFolder()
    {
        if (m_own)
            vtest::SetEnvironmentValue(kCrashFolderVariable, "");
    }
    CrashFolder(const CrashFolder&) = delete;
    CrashFolder& operator=(const CrashFolder&) = delete;

    bool InParent() const { return m_own != nullptr; }
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (fs::path(m_path) / name).string(); }

private:
    std::unique_ptr<vtest::TempDir> m_own;
    std::string m_path;
};

struct CrashCase
{
    const char* name;
    void (*crash)();
    bool onWindows;
};

// Under Wine a stack overflow is raised with only about one page of the stack left, even after
// SetThreadStackGuarantee asked for 64 KB; dispatching it needs some 1800 bytes more, so Wine ends
// the thread without running any filter (the process exits with status 0 or 1 and leaves the
// temporary file). The overflow therefore runs on POSIX only, where the handler has a stack of
// its own.
void WriteThroughNull()
{
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

const CrashCase kCrashes[] = {
    {"abort", [] { std::abort(); }, true},
    {"write through a null pointer", WriteThroughNull, true},
    {"stack overflow",
     [] {
         g_recurseForEver = true;
         RecurseUntilTheStackRunsOut(0);
     },
     false},
};

// One crash in a death test's child: the folder then holds the old output alone, as it was.
void ExpectCrashLeavesTheOldOutput(const CrashFolder& dir, const std::string& out, const char* name,
                                   const std::function<void()>& crash)
{
    SCOPED_TRACE(name);
    EXPECT_DEATH(crash(), "");
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"song._xsnd"});
    EXPECT_EQ(vtest::ReadFile(out), kOld);
}

// A crash in the middle of a write; the process ends as it would have (with whatever status the
// crash gives), without the temporary file and with the old output as it was.
// Catches: handlers for the interrupts only, a crash that the handler passes on before it removes
// the file, and a handler that runs on the overflowing stack, where it cannot run.
TEST(OutputFileDeathTest, CrashesRemoveTheTemporaryFile)
{
    CrashFolder dir;
    const std::string out = dir.File("song._xsnd");
    if (dir.InParent())
        vtest::WriteFile(out, kOld);
    for (const CrashCase& crash : kCrashes)
    {
        if (vBackslashSeparates && !crash.onWindows)
            continue;
        ExpectCrashLeavesTheOldOutput(dir, out, crash.name, [&] { CrashWhileWriting(out, crash.crash); });
    }
}

// The step of creating or committing the temporary file in which the children below crash.
const char* volatile g_crashStep = nullptr;

void CrashAtChosenStep(const char* step)
{
    if (g_crashStep != nullptr && std::string(step) == g_crashStep)
        WriteThroughNull();
}

// Replaces `out` with the handlers that the tool installs at start-up, crashing in `step`.
void CrashInStep(const std::string& out, const char* step)
{
    vPlatformInstallInterruptHandlers();
    g_crashStep = step;
    vPlatformSetStepHook(CrashAtChosenStep);
    WriteBytes(out, kNew);
}

struct LockedStep
{
    const char* name;
    bool onWindows;
};

// Every step in which the interrupts are held off (POSIX) or the lock is held (Windows).
const LockedStep kLockedSteps[] = {
    {"create", true}, {"owner", false}, {"mode", false}, {"flush", true}, {"move", true},
};

// A crash while the temporary file is created or committed, where the interrupts are held off or
// the lock is taken; the process ends by the crash, without the temporary file and with the old
// output as it was.
// Catches: the crash signals blocked with the interrupts there (the process then ends without
// its handler), a name that the handler meets before it is complete, and a Windows filter that
// gives up when the thread that crashed holds the lock itself.
TEST(OutputFileDeathTest, CrashInsideALockedStepRemovesTheTemporaryFile)
{
    CrashFolder dir;
    const std::string out = dir.File("song._xsnd");
    if (dir.InParent())
        vtest::WriteFile(out, kOld);
    for (const LockedStep& step : kLockedSteps)
    {
        if (vBackslashSeparates && !step.onWindows)
            continue;
        ExpectCrashLeavesTheOldOutput(dir, out, step.name, [&] { CrashInStep(out, step.name); });
    }
}

using vtest::AtEachStep;
using vtest::AtStepOnce;

// Another program (a virus scanner, an indexer) holds the old output, or the new file itself, open
// for a moment. On Windows that makes the move fail until it lets go; on POSIX it never stands in
// the way.
// Catches: a move that gives up at once instead of trying again for about a second, for an old
// output or a new one.
TEST(OutputFile, OutputHeldOpenForAMomentIsStillReplaced)
{
    struct Row
    {
        const char* what;
        bool oldOutput;
        bool holdsTheNewFile; // else the old output
    };
    const Row rows[] = {
        {"the old output held", true, false},
        {"the new file held, over an old output", true, true},
        {"the new file held, a new output", false, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        vtest::TempDir dir;
        const std::string out = dir.File("song._xsnd");
        if (row.oldOutput)
            vtest::WriteFile(out, kOld);
        std::thread release;
        const auto holdForAMoment = [&](const std::string& path) {
            FILE* holder = std::fopen(path.c_str(), "rb");
            ASSERT_NE(holder, nullptr);
            release = std::thread([holder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                std::fclose(holder);
            });
        };
        vCString message;
        if (row.holdsTheNewFile)
        {
            AtStepOnce hold("move", [&] { holdForAMoment(PendingFile(dir)); });
            message = WriteBytes(out, kNew);
        }
        else
        {
            holdForAMoment(out);
            message = WriteBytes(out, kNew);
        }
        ASSERT_TRUE(release.joinable()) << "nothing was held";
        release.join();
        EXPECT_EQ(Text(message), "");
        EXPECT_EQ(vtest::ReadFile(out), kNew);
        EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
    }
}

// Another program puts `bytes` at `path` in one rename, as a second run's commit would.
void RenameInPlace(const std::string& path, const Bytes& bytes)
{
    const std::string other = path + ".other";
    vtest::WriteFile(other, bytes);
    if (vtest::FileExists(path))
        fs::remove(path);
    fs::rename(other, path);
}

const Bytes kOther = vtest::Pattern(7000, 3);

// Two runs that write one output: the other run's output takes the name between the two looks
// at what stands there (on Windows, the file followed to its final name, then that name itself).
// Catches: a run that refuses to create its output ("Cannot open/create") because the two looks
// saw two files, where it should look again at what the name holds now.
TEST(OutputFile, OutputReplacedWhileItIsExaminedIsLookedAtAgain)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    AtStepOnce replace("look", [&] { RenameInPlace(out, kOther); });
    const vCString message = WriteBytes(out, kNew);
    EXPECT_TRUE(replace.Ran()) << "no look between the two opens";
    EXPECT_EQ(Text(message), "");
    EXPECT_EQ(vtest::ReadFile(out), kNew);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// A library caller may commit to a target it never examined: what stands there now is what is
// replaced, and a target in a folder that does not exist fails the commit.
// Catches: a commit to a target never examined that always fails, or that replaces something
// in another folder than the target's, and a name said to be taken where none was.
TEST(OutputFile, ATargetNeverExaminedIsCommittedAsItStandsNow)
{
    vtest::TempDir dir;
    const std::string sep(1, vPathSeparator);
    const std::string target = dir.File("song._xsnd");
    vtest::WriteFile(target, kOld);
    const std::string missing = dir.File("missing") + sep + "song._xsnd";
    for (const std::string& to : {target, missing})
    {
        SCOPED_TRACE(to);
        bool taken = false;
        FILE* file = vPlatformCreateTemporaryFile(dir.File("new.tmp").c_str(), taken);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(kNew.data(), 1, kNew.size(), file), kNew.size());
        ASSERT_EQ(std::fclose(file), 0);
        bool nameTaken = true;
        const bool committed = vPlatformCommitTemporaryFile(to.c_str(), &nameTaken);
        EXPECT_EQ(committed, to == target);
        EXPECT_FALSE(nameTaken) << "no other file took the name";
        if (!committed)
        {
            EXPECT_TRUE(vPlatformAbandonTemporaryFile());
        }
        EXPECT_EQ(vtest::ReadFile(target), kNew);
        EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
    }
}

// Catches a descriptor left open by a replacement, a failed one, a new output or a commit to a
// target never examined: a program that converts many files would run out of them.
TEST(OutputFile, NoDescriptorStaysOpen)
{
    if (vBackslashSeparates || !fs::exists("/proc/self/fd"))
        GTEST_SKIP() << "the open descriptors are counted in /proc/self/fd";
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    const auto before = openDescriptors();
    EXPECT_EQ(Text(WriteBytes(out, kNew)), "");
    EXPECT_NE(Text(WriteBytes(out, kOld, false)), "");
    EXPECT_EQ(Text(WriteBytes(dir.File("new.wav"), kOld)), "");
    bool taken = false;
    FILE* file = vPlatformCreateTemporaryFile(dir.File("new.tmp").c_str(), taken);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fclose(file), 0);
    EXPECT_TRUE(vPlatformCommitTemporaryFile(out.c_str()));
    EXPECT_EQ(openDescriptors(), before);
}

// --- Another program at the output's name while the replacement runs ------------------------------

struct SwapRow
{
    const char* what;
    const char* step; // at which the other program acts
    bool oldOutput;   // an output stands at the name before the run
    bool removes;     // the other program removes the old output instead of replacing it
    bool onWindows;   // where the held old output cannot be replaced while it is flushed
};

// Another program changes what stands at the output's name after it was examined: an old
// output's name is replaced only while that examined file still stands there, and a new output
// never replaces a file that appeared meanwhile. The run fails; the name keeps what the other
// program left there.
// Catches: no identity check before the move (or one only before the first attempt), a new
// output moved over whatever stands at the name, and an old output that vanished taken for a
// new output's empty place. The run that comes too late says that it could not write its output
// (not that it could not create it).
TEST(OutputFileRace, WhatTookTheNameAfterTheExaminationIsNeverReplaced)
{
    const SwapRow rows[] = {
        {"another file renamed over the old output", "move", true, false, true},
        {"another file renamed over the old output while its data is flushed", "flush", true, false, false},
        {"the old output removed", "move", true, true, true},
        {"a file created where nothing stood", "move", false, false, true},
        {"a file created where nothing stood, as the temporary file is made", "create", false, false, true},
    };
    for (const SwapRow& row : rows)
    {
        if (vBackslashSeparates && !row.onWindows)
            continue;
        SCOPED_TRACE(row.what);
        vtest::TempDir dir;
        const std::string out = dir.File("song._xsnd");
        if (row.oldOutput)
            vtest::WriteFile(out, kOld);
        vCString message;
        {
            AtStepOnce swap(row.step, [&] {
                if (row.removes)
                    fs::remove(out);
                else
                    RenameInPlace(out, kOther);
            });
            message = WriteBytes(out, kNew);
            ASSERT_TRUE(swap.Ran()) << "the step was never reached";
        }
        EXPECT_EQ(Text(message), Quoted("Cannot write the file \"", out, "\"."));
        if (row.removes)
        {
            EXPECT_FALSE(vtest::FileExists(out));
            EXPECT_EQ(Listing(dir), std::vector<std::string>{});
        }
        else
        {
            EXPECT_EQ(vtest::ReadFile(out), kOther);
            EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
        }
    }
}

// On Windows a move that another program's open file stands in the way of is tried again for
// about a second; the file at the output's name is looked at again before every attempt.
// Catches: the identity checked before the first attempt only (here the temporary file is held
// open so that the first attempt fails, and another file takes the output's name meanwhile).
TEST(OutputFileRace, AFileThatTakesTheNameWhileTheMoveIsTriedAgainIsNeverReplaced)
{
    if (!vBackslashSeparates)
        GTEST_SKIP() << "a POSIX rename is not held up by an open file";
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    std::thread other;
    vCString message;
    {
        AtStepOnce hold("move", [&] {
            FILE* holder = std::fopen(PendingFile(dir).c_str(), "rb");
            ASSERT_NE(holder, nullptr);
            other = std::thread([holder, &out] {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                RenameInPlace(out, kOther);
                std::fclose(holder);
            });
        });
        message = WriteBytes(out, kNew);
    }
    ASSERT_TRUE(other.joinable()) << "the move step was never reached";
    other.join();
    EXPECT_EQ(Text(message), Quoted("Cannot write the file \"", out, "\"."));
    EXPECT_EQ(vtest::ReadFile(out), kOther);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// Opens `in` and takes `length` bytes of it for `out`, as a conversion does before it writes: the
// guard then holds the output's folder and knows the input.
void TakeInput(const std::string& in, const std::string& out, uint32_t length, vCFileStream& stream,
               vCPayloadBuffer& payload)
{
    ASSERT_TRUE(stream.Open(vCString(in.c_str()), vEOpenMode_Read));
    ASSERT_EQ(Text(TakePayload(stream, vCString(out.c_str()), 0, length, payload)), "");
}

// The input, put at the output's name while the output is examined, is what the examination then
// finds there: it is never replaced. POSIX moves it there; on Windows, where the open input cannot
// be moved, a hard link gives it that name.
// Catches: no check at the commit that what stands at the name is not the input (the input,
// which the payload was read from, then lost to its own output).
TEST(OutputFileRace, TheInputMovedOntoTheOutputNameIsNeverReplaced)
{
    vtest::TempDir dir;
    const std::string in = dir.File("song.wav");
    const std::string out = dir.File("song._xsnd");
    const Bytes input = vtest::Pattern(3000, 4);
    vtest::WriteFile(in, input);
    vtest::WriteFile(out, kOld);
    vCFileStream stream;
    vCPayloadBuffer payload;
    ASSERT_NO_FATAL_FAILURE(TakeInput(in, out, 3000, stream, payload));
    bool moved = false;
    vCString message;
    {
        AtStepOnce move("look", [&] {
            fs::remove(out);
            if (vBackslashSeparates)
                fs::create_hard_link(in, out);
            else
                fs::rename(in, out);
        });
        message = WriteBytes(out, kNew);
        moved = move.Ran();
    }
    stream.Close();
    ASSERT_TRUE(moved);
    EXPECT_NE(Text(message), "");
    EXPECT_EQ(vtest::ReadFile(out), input);
    EXPECT_EQ(Listing(dir), vBackslashSeparates ? (std::vector<std::string>{"song._xsnd", "song.wav"})
                                                : std::vector<std::string>{"song._xsnd"});
}

// The output's folder is held from the guard on: Windows refuses to rename it, and on POSIX a
// folder renamed and replaced by another of the same name gets nothing, the output landing in
// the held one under its new name.
// Catches: another folder held than the output's (the current one), which leaves the output's
// free to be swapped on Windows, the output then written into the new folder.
TEST(OutputFileRace, TheOutputsFolderSwappedDuringTheRunGetsNothing)
{
    vtest::TempDir dir;
    const std::string in = dir.File("song.wav");
    const std::string sub = dir.File("sub");
    const std::string moved = dir.File("moved");
    const std::string sep(1, vPathSeparator);
    const std::string out = sub + sep + "song._xsnd";
    vtest::WriteFile(in, vtest::Pattern(3000, 4));
    fs::create_directory(sub);
    vCFileStream stream;
    vCPayloadBuffer payload;
    ASSERT_NO_FATAL_FAILURE(TakeInput(in, out, 3000, stream, payload));
    bool looked = false;
    std::error_code swapped;
    vCString message;
    {
        AtStepOnce swap("create", [&] {
            fs::rename(sub, moved, swapped);
            if (!swapped)
                fs::create_directory(sub);
        });
        message = WriteBytes(out, kNew);
        looked = swap.Ran();
    }
    stream.Close();
    ASSERT_TRUE(looked);
    EXPECT_EQ(Text(message), "");
    if (swapped)
    {
        EXPECT_TRUE(vBackslashSeparates) << "POSIX renamed no folder: " << swapped.message();
        EXPECT_EQ(vtest::ReadFile(out), kNew);
    }
    else
    {
        EXPECT_FALSE(vBackslashSeparates) << "Windows let the held folder be renamed";
        EXPECT_EQ(Listing(sub), std::vector<std::string>{});
        EXPECT_EQ(vtest::ReadFile(moved + sep + "song._xsnd"), kNew);
    }
}

// A file that may not be written, swapped in while the output is examined, is refused as it would
// be had it stood there from the start (on Windows a second look finds it).
// Catches: the read-only check made on the first file looked at only, or dropped from the look
// that the replacement goes on with.
TEST(OutputFileRace, AReadOnlyFileSwappedInWhileExaminedIsRefused)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    if (WritesReadOnlyFiles(dir))
        GTEST_SKIP() << "this user may write read-only files (root)";
    bool swapped = false;
    vCString message;
    {
        AtStepOnce swap("look", [&] {
            RenameInPlace(out, kOther);
            fs::permissions(out, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        });
        message = WriteBytes(out, kNew);
        swapped = swap.Ran();
    }
    fs::permissions(out, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(Text(message), Quoted("Cannot open/create the file \"", out, "\"."));
    EXPECT_EQ(vtest::ReadFile(out), kOther);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// A symbolic link swapped in at the output's name is refused, and what it points to lends the new
// file nothing: no step of a commit sees the temporary file with the link target's mode or owner.
// (On Windows a link swapped in while the output is examined is looked at again and followed,
// as one that stood there from the start.)
// Catches: the examined object opened following a link at its name (the target's owner, group,
// mode or access rules then given to the new file before the commit refuses the link), and a
// link (on Windows a reparse point) at the final name taken for the examined file at the move.
TEST(OutputFileRace, ALinkSwappedInIsRefusedAndLendsNothing)
{
    struct Row
    {
        const char* step;
        bool onWindows;
        const char* refusal;
        bool toTheOldOutput; // the link points to the examined file, moved aside, not to another
    };
    const Row rows[] = {
        {"look", false, "Cannot open/create the file \"", false},
        {"move", true, "Cannot write the file \"", false},
        {"move", true, "Cannot write the file \"", true},
    };
    for (const Row& row : rows)
    {
        if (vBackslashSeparates && !row.onWindows)
            continue;
        SCOPED_TRACE(row.step);
        vtest::TempDir dir;
        const std::string out = dir.File("song._xsnd");
        const std::string target = dir.File("real.bin");
        vtest::WriteFile(out, kOld);
        vtest::WriteFile(target, kOther);
        std::error_code ec;
        fs::create_symlink("real.bin", dir.File("probe"), ec);
        if (ec)
            GTEST_SKIP() << "no symbolic links here: " << ec.message();
        fs::remove(dir.File("probe"));
        // A mode, and where we may give it an owner, that no new file of ours would have.
        constexpr unsigned kTargetMode = 0604;
        constexpr unsigned kTargetOwner = 4321;
        if (!vBackslashSeparates)
        {
            fs::permissions(target, static_cast<fs::perms>(kTargetMode));
            std::system(("chown 4321:4321 '" + target + "' 2>/dev/null").c_str());
        }
        bool swapped = false;
        std::vector<std::string> lent;
        vCString message;
        {
            AtEachStep swap([&](const std::string& step) {
                if (step == row.step && !swapped)
                {
                    swapped = true;
                    if (row.toTheOldOutput)
                    {
                        fs::remove(target);
                        fs::rename(out, target);
                    }
                    else
                        fs::remove(out);
                    fs::create_symlink("real.bin", out);
                }
                const std::string pending = PendingFile(dir);
                struct stat status;
                if (!pending.empty() && ::stat(pending.c_str(), &status) == 0 &&
                    ((status.st_mode & 0777) == kTargetMode || status.st_uid == kTargetOwner))
                    lent.push_back(step);
            });
            message = WriteBytes(out, kNew);
        }
        ASSERT_TRUE(swapped);
        EXPECT_EQ(Text(message), Quoted(row.refusal, out, "\"."));
        EXPECT_TRUE(lent.empty()) << "the link's target lent its owner or mode at step " << lent.front();
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(vtest::ReadFile(target), row.toTheOldOutput ? kOld : kOther);
        EXPECT_EQ(Listing(dir), (std::vector<std::string>{"real.bin", "song._xsnd"}));
    }
}

// Catches: a link replaced by a plain file (or its target written in place), and the other names
// of a hard-linked output seeing a half-written file.
TEST(OutputFile, LinksAtTheOutputPath)
{
    vtest::TempDir dir;
    const std::string target = dir.File("real.bin");
    const std::string link = dir.File("song._xsnd");
    vtest::WriteFile(target, kOld);
    std::error_code ec;
    fs::create_symlink("real.bin", link, ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    EXPECT_EQ(Text(WriteBytes(link, kNew)), "");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(vtest::ReadFile(target), kNew);
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"real.bin", "song._xsnd"}));

    const std::string dangling = dir.File("hit.wav");
    fs::create_symlink("missing.bin", dangling, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(Text(WriteBytes(dangling, kNew)), Quoted("Cannot open/create the file \"", dangling, "\"."));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(vtest::FileExists(dir.File("missing.bin")));

    const std::string other = dir.File("other.wav");
    fs::remove(dangling);
    vtest::WriteFile(dangling, kOld);
    fs::create_hard_link(dangling, other, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(Text(WriteBytes(dangling, kNew)), "");
    EXPECT_EQ(vtest::ReadFile(dangling), kNew);
    EXPECT_EQ(vtest::ReadFile(other), kOld);
}

// Catches: a link that another user planted in a sticky folder that everyone may write (as /tmp)
// followed where the kernel itself refuses to follow it, its target replaced.
TEST(OutputFile, LinkPlantedInASharedFolderIsRefused)
{
    if (vBackslashSeparates)
        GTEST_SKIP() << "Windows has no sticky folders";
    vtest::TempDir dir;
    const std::string shared = dir.File("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string target = dir.File("real.bin");
    vtest::WriteFile(target, kOld);
    const std::string link = shared + "/song._xsnd";
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string give = "chown -h 4321 '" + link + "' 2>/dev/null";
    if (std::system(give.c_str()) != 0)
        GTEST_SKIP() << "only root may give a link to another user";
    EXPECT_EQ(Text(WriteBytes(link, kNew)),
              Quoted("The output file \"", link,
                     "\" is reached through a symbolic link that another user owns in a shared folder; it is not followed."));
    EXPECT_EQ(vtest::ReadFile(target), kOld);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Listing(shared), std::vector<std::string>{"song._xsnd"});

    // The same link in a folder that is not sticky is followed.
    fs::permissions(shared, fs::perms::sticky_bit, fs::perm_options::remove);
    EXPECT_EQ(Text(WriteBytes(link, kNew)), "");
    EXPECT_EQ(vtest::ReadFile(target), kNew);
    EXPECT_TRUE(fs::is_symlink(link));
}

// Another user's file in a sticky folder that everyone may write (as /tmp) is not replaced, as the
// kernel does not let even root open it there for writing: the replaced file keeps its owner, so
// root's sound would become the other user's. The tool's own check is tested, whatever the
// kernel's setting; a library caller's commit to a target it never examined keeps the rule too.
// Catches: the check left out of the examination or of that commit, or made on the owner alone
// (the user's own file, or one in a folder that is not sticky, then refused).
TEST(OutputFile, FilePlantedInASharedFolderIsNotReplaced)
{
    if (vBackslashSeparates)
        GTEST_SKIP() << "Windows has no sticky folders";
    struct Row
    {
        const char* what;
        bool sticky;
        bool planted; // the file belongs to another user
    };
    const Row rows[] = {
        {"another user's file in a sticky folder", true, true},
        {"the user's own file in a sticky folder", true, false},
        {"another user's file in a folder that is not sticky", false, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        vtest::TempDir dir;
        const std::string shared = dir.File("shared");
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all | (row.sticky ? fs::perms::sticky_bit : fs::perms::none));
        const std::string out = shared + "/secret._xsnd";
        vtest::WriteFile(out, kOld);
        fs::permissions(out, static_cast<fs::perms>(0666));
        if (row.planted && std::system(("chown 4321 '" + out + "' 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "only root may give a file to another user";
        const bool refused = row.sticky && row.planted;
        EXPECT_EQ(Text(WriteBytes(out, kNew)), refused ? Quoted("Cannot open/create the file \"", out, "\".") : "");
        EXPECT_EQ(vtest::ReadFile(out), refused ? kOld : kNew);
        EXPECT_EQ(Listing(shared), std::vector<std::string>{"secret._xsnd"});
        if (!refused)
            continue;
        bool taken = false;
        FILE* file = vPlatformCreateTemporaryFile((shared + "/new.tmp").c_str(), taken);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fclose(file), 0);
        EXPECT_FALSE(vPlatformCommitTemporaryFile(out.c_str()));
        EXPECT_TRUE(vPlatformAbandonTemporaryFile());
        EXPECT_EQ(vtest::ReadFile(out), kOld);
        EXPECT_EQ(Listing(shared), std::vector<std::string>{"secret._xsnd"});
    }
}

// Catches: the rule applied to the last component only, so that a link planted in a shared sticky
// folder in the middle of the output path is followed (as the kernel would not with the rule on,
// and does with it off); and the rule applied by owner alone, so that the user's own link in a
// shared folder of someone else's is refused. The code's own check is what is tested: it reads
// links without following them, whatever the kernel's setting.
TEST(OutputFile, EveryLinkOnTheOutputPathPassesTheSharedFolderRule)
{
    if (vBackslashSeparates)
        GTEST_SKIP() << "Windows has no sticky folders";
    vtest::TempDir dir;
    const std::string shared = dir.File("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const std::string real = dir.File("real");
    fs::create_directory(real);
    const std::string output = real + "/song._xsnd";
    vtest::WriteFile(output, kOld);
    const std::string via = shared + "/sub";
    std::error_code ec;
    fs::create_symlink(real, via, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string give = "chown -h 4321 '" + via + "' 2>/dev/null";
    if (std::system(give.c_str()) != 0)
        GTEST_SKIP() << "only root may give a link to another user";
    const std::string through = via + "/song._xsnd";
    EXPECT_EQ(Text(WriteBytes(through, kNew)), Text(PlantedLinkMessage(vCString(through.c_str()))));
    EXPECT_EQ(vtest::ReadFile(output), kOld);
    EXPECT_EQ(Listing(real), std::vector<std::string>{"song._xsnd"});
    // Nor does the guard follow it: the file behind it counts as another one.
    {
        std::unique_ptr<FILE, int (*)(FILE*)> input(vPlatformOpenFile(output.c_str(), "rb"), &std::fclose);
        ASSERT_NE(input.get(), nullptr);
        bool same = true;
        EXPECT_TRUE(vPlatformIsSameFile(input.get(), through.c_str(), same));
        EXPECT_FALSE(same);
        vPlatformReleaseOutputFolder();
    }
    // Deeper in a chain: a link of the user's own that leads through the planted one.
    const std::string own = dir.File("own");
    fs::create_symlink(via, own, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(Text(WriteBytes(own + "/song._xsnd", kNew)), Text(PlantedLinkMessage(vCString((own + "/song._xsnd").c_str()))));
    EXPECT_EQ(vtest::ReadFile(output), kOld);

    // The user's own link in a shared folder that belongs to someone else is followed, in the
    // middle of the path as at its end.
    const std::string mine = shared + "/mine";
    fs::create_symlink(real, mine, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string giveFolder = "chown 4321 '" + shared + "'";
    ASSERT_EQ(std::system(giveFolder.c_str()), 0);
    EXPECT_EQ(Text(WriteBytes(mine + "/song._xsnd", kNew)), "");
    EXPECT_EQ(vtest::ReadFile(output), kNew);
    const std::string mineAtTheEnd = shared + "/mine._xsnd";
    fs::create_symlink(output, mineAtTheEnd, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(Text(WriteBytes(mineAtTheEnd, kOld)), "");
    EXPECT_EQ(vtest::ReadFile(output), kOld);
    EXPECT_TRUE(fs::is_symlink(mineAtTheEnd));
    EXPECT_EQ(Listing(real), std::vector<std::string>{"song._xsnd"});
}

// Catches: a directory or device at the output path written into, emptied or removed.
TEST(OutputFile, WhatIsNoRegularFileIsRefusedAndKept)
{
    vtest::TempDir dir;
    const std::string folder = dir.File("song._xsnd");
    fs::create_directory(folder);
    EXPECT_EQ(Text(WriteBytes(folder, kNew)), Quoted("Cannot open/create the file \"", folder, "\"."));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});

    // A device of our own, reached directly and through a link.
    std::string why;
    const std::string device = vtest::MakeDeviceNode(dir, "null", vtest::kNullDevice, why);
    if (device.empty())
        VTEST_SKIP_UNLESS_CI(why);
    std::error_code ec;
    const std::string link = dir.File("hit.wav");
    fs::create_symlink(device, link, ec);
    ASSERT_FALSE(ec);
    for (const std::string& out : {device, link})
    {
        SCOPED_TRACE(out);
        EXPECT_EQ(Text(WriteBytes(out, kNew)), Quoted("Cannot open/create the file \"", out, "\"."));
        EXPECT_TRUE(fs::is_character_file(device));
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"hit.wav", "null", "song._xsnd"}));
}

// Catches: a replacement that gives the file the default permissions instead of the old file's.
TEST(OutputFile, PermissionsOfTheReplacedFileCarryOver)
{
    if (vBackslashSeparates)
        GTEST_SKIP() << "Windows gives a new file the folder's permissions";
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    const fs::perms chosen = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(out, chosen);
    EXPECT_EQ(Text(WriteBytes(out, kNew)), "");
    EXPECT_EQ(vtest::ReadFile(out), kNew);
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask, chosen);
}

// Catches: root replacing another user's file and leaving a file that user may no longer write.
TEST(OutputFile, OwnerOfTheReplacedFileCarriesOverWhereItMay)
{
    if (vBackslashSeparates)
        GTEST_SKIP() << "Windows files have no POSIX owner";
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    const std::string probe = "chown 4321:4321 '" + out + "' 2>/dev/null";
    if (std::system(probe.c_str()) != 0)
        GTEST_SKIP() << "only root may give a file away";
    EXPECT_EQ(Text(WriteBytes(out, kNew)), "");
    EXPECT_EQ(vtest::ReadFile(out), kNew);
    const std::string check = "test \"$(stat -c %u:%g '" + out + "')\" = 4321:4321";
    EXPECT_EQ(std::system(check.c_str()), 0);
}

// Catches: a read-only output replaced behind its owner's back (on Windows the read-only
// attribute, on POSIX a file the user may not write).
TEST(OutputFile, ReadOnlyOutputIsRefusedAndKept)
{
    vtest::TempDir dir;
    const std::string out = dir.File("song._xsnd");
    vtest::WriteFile(out, kOld);
    // Natively root may write any file, and so may replace it.
    if (WritesReadOnlyFiles(dir))
        GTEST_SKIP() << "this user may write read-only files (root)";
    fs::permissions(out, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_EQ(Text(WriteBytes(out, kNew)), Quoted("Cannot open/create the file \"", out, "\"."));
    fs::permissions(out, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(vtest::ReadFile(out), kOld);
    EXPECT_EQ(Listing(dir), std::vector<std::string>{"song._xsnd"});
}

// --- The payload's block, placed by an allocation hook --------------------------------------------

// The next nothrow new[] of the payload, when armed: a block that starts `offset` bytes past a huge
// page boundary, so that the test chooses where the C library's block would lie.
struct PayloadAllocationHook
{
    bool armed = false;
    size_t offset = 0;
    void* base = nullptr;
    unsigned char* given = nullptr;
    size_t requested = 0;
};
PayloadAllocationHook g_payloadHook;
constexpr size_t kHugePage = size_t(2) << 20;

// Catches a payload of exactly one huge page given no room to move to a boundary (so that its
// whole first page stays small), and a block that is already aligned moved a whole huge page
// forward, past its own end.
TEST(PayloadBuffer, LargePayloadStartsOnAHugePageBoundaryInsideItsBlock)
{
    if (vPlatformLargeBlockAlignment() != kHugePage)
        GTEST_SKIP() << "no huge pages here: the payload keeps the block's own start";
    struct Row
    {
        uint32_t size;
        size_t offset; // of the block that new[] returns, past a huge page boundary
    };
    const Row rows[] = {
        {uint32_t(kHugePage), 64},     {uint32_t(kHugePage), 0}, {uint32_t(kHugePage) + 1, 4096},
        {uint32_t(kHugePage) + 1, 0}, {3 * uint32_t(kHugePage), kHugePage - 16},
    };
    for (const Row& row : rows)
    {
        g_payloadHook.offset = row.offset;
        g_payloadHook.armed = true;
        vCPayloadBuffer payload;
        ASSERT_TRUE(payload.Allocate(row.size)) << row.size;
        ASSERT_FALSE(g_payloadHook.armed) << "the payload did not come from new[]";
        const auto start = reinterpret_cast<uintptr_t>(payload.Get());
        const auto block = reinterpret_cast<uintptr_t>(g_payloadHook.given);
        EXPECT_EQ(start % kHugePage, 0u) << row.size << " at offset " << row.offset;
        EXPECT_GE(start, block) << row.size << " at offset " << row.offset;
        EXPECT_LE(start + row.size, block + g_payloadHook.requested) << row.size << " at offset " << row.offset;
        std::memset(payload.Get(), 0xA5, payload.Size()); // every byte is the block's own
    }
}

} // namespace

// The hook's new[] and the delete[] that matches it; every other array comes from malloc as the
// C++ runtime's own would, and goes back to free.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (!g_payloadHook.armed)
        return std::malloc(size != 0 ? size : 1);
    g_payloadHook.armed = false;
    g_payloadHook.base = std::malloc(size + g_payloadHook.offset + kHugePage);
    if (g_payloadHook.base == nullptr)
        return nullptr;
    const auto boundary = (reinterpret_cast<uintptr_t>(g_payloadHook.base) + kHugePage - 1) & ~(kHugePage - 1);
    g_payloadHook.given = reinterpret_cast<unsigned char*>(boundary) + g_payloadHook.offset;
    g_payloadHook.requested = size;
    return g_payloadHook.given;
}

void* operator new[](std::size_t size)
{
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void operator delete[](void* block) noexcept
{
    if (block != nullptr && block == g_payloadHook.given)
    {
        std::free(g_payloadHook.base);
        g_payloadHook.given = nullptr;
        return;
    }
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept { operator delete[](block); }

void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete[](block); }
