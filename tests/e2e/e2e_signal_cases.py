"""End-to-end cases: signals that end a run leave no temporary file.

The run is held at a chosen call by the file-call shim (it stops itself with SIGSTOP), then
signalled and let go on: every signal whose default action ends the process must remove the
temporary file and end the process by that signal; the output path keeps the old file (or, once
the rename is under way, the complete new one). A signal that the parent ignores stays ignored.
Imported by e2e_cases after the commit cases.
"""
import fcntl
import os
import pwd
import random
import resource
import select
import shutil
import signal
import stat
import subprocess
import termios
import time

import e2e_cases as base
from e2e_cases import case, listing, read, write
from e2e_commit_cases import logged_run, shim_missing
from e2e_replace_cases import NATIVE_ONLY, cannot_write, patterned_wave, same_but_timestamp, temporaries, tone_in_work

ENDINGS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
           signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF]
# The endings that have no key on a keyboard and no name in most lists: asynchronous I/O, power
# failure, the coprocessor's stack fault and every real-time signal the C library leaves free.
QUIET_ENDINGS = [signal.SIGIO, signal.SIGPWR, getattr(signal, "SIGSTKFLT", 16)] + list(
    range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
CRASHES = [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT, signal.SIGSYS,
           signal.SIGTRAP, signal.SIGXCPU]
# The crash signals whose report a sanitizer runtime gives (on standard error) after our handler.
SANITIZER_REPORTS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL]
PAYLOAD = 2 << 20  # several write-backs of the file layer's blocks


def signal_name(number):
    """SIGTERM, or SIGRTMIN+3 for a real-time signal that has no name of its own."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"


def start(runner, args, hold=None, ignored=(), crash=None, terminal=None, fail=None):
    """Starts the tool with standard input closed; with `hold`, the shim stops it at that call,
    with `crash` ("call:n:kind") it makes the processor raise a fault there, with `fail`
    ("call:n:errno") it makes that call fail. Every signal has its
    default action but those in `ignored`, and no core file is written. With `terminal` (a
    pseudo-terminal's other side) the tool runs in a session of its own whose controlling
    terminal that is, as its standard input, as a shell in a terminal window starts it."""
    extra = {}
    if hold or crash or fail:
        extra = {"LD_PRELOAD": runner.shim}
        if hold:
            extra["XSNDCONV_SHIM_HOLD"] = hold
        if fail:
            extra["XSNDCONV_SHIM_FAIL"] = fail
        if crash:
            extra["XSNDCONV_SHIM_CRASH"] = crash
        if runner.sanitized:
            extra["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"

    def prepare():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for number in ENDINGS + QUIET_ENDINGS + CRASHES:
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
        if terminal is not None:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    return runner.popen(runner.command(args), env=runner.env(extra),
                        stdin=subprocess.DEVNULL if terminal is None else terminal, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, preexec_fn=prepare, start_new_session=terminal is not None)


HOLD_WAIT = 60  # seconds a run may take to reach its hold


def wait_until_held(process, where):
    deadline = time.monotonic() + HOLD_WAIT
    while True:
        pid, status = os.waitpid(process.pid, os.WUNTRACED | os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() > deadline:
            base.end_group(process)
            raise AssertionError(f"{where}: not held after {HOLD_WAIT} s; ended with its process group")
        time.sleep(0.005)
    assert os.WIFSTOPPED(status), f"{where}: the run ended before its hold (status {status})"


def finish(process, where, reported=False):
    out, err = base.communicate(process, 60, where)
    if reported:
        err = b""  # a sanitizer's report of the crash signal it was sent
    assert out == b"" and err == b"", f"{where}: output {out[:200]!r}, standard error {err[:2000]!r}"
    return process.returncode


class Direction:
    def __init__(self, name, source, output, old, new):
        self.name, self.source, self.output, self.old, self.new = name, source, output, old, new

    def reset(self):
        write(self.output, self.old)
        os.chmod(self.output, 0o600)

    def holds_old_or_new(self):
        data = read(self.output)
        return data == self.old or data == self.new or same_but_timestamp(data, self.new)


def directions(runner, folder):
    """Wrapping and unwrapping a file of PAYLOAD bytes, each with an older output of its kind;
    the new outputs are made by uninterrupted runs."""
    wav = patterned_wave(PAYLOAD, 5)
    old_wav = patterned_wave(3000, 6)
    write(os.path.join(folder, "w.wav"), wav)
    write(os.path.join(folder, "u.bin"), base.xsnd_by_hand(payload=wav))
    made = []
    for name, source, output, old in (("wrap", "w.wav", "w._xsnd", base.xsnd_by_hand(payload=old_wav)),
                                      ("unwrap", "u.bin", "u.wav", old_wav)):
        source, output = os.path.join(folder, source), os.path.join(folder, output)
        assert finish(start(runner, [source]), f"{name}, uninterrupted") == 0
        made.append(Direction(name, source, output, old, read(output)))
    return made


def check_ended_by(runner, folder, process, number, where):
    """Lets `process` finish; it must end by signal `number` and leave no temporary file."""
    reported = runner.sanitized and number in SANITIZER_REPORTS
    code = finish(process, where, reported)
    # After its report the sanitizer runtime ends the process by abort().
    ends = (-number, -signal.SIGABRT) if reported else (-number,)
    assert code in ends, f"{where}: exit status {code}, expected the end by {signal_name(number)}"
    assert temporaries(folder) == [], f"{where}: temporary files left: {temporaries(folder)}"


def signalled_run(runner, folder, direction, number, hold, check_private=False):
    """One run held at `hold`, sent `number` and let go on; checks what it left."""
    where = f"{direction.name}, {signal_name(number)} at {hold}"
    direction.reset()
    process = start(runner, [direction.source], hold)
    wait_until_held(process, where)
    left = temporaries(folder)
    assert len(left) == 1, f"{where}: held, but temporary files {left}"
    if check_private:
        mode = stat.S_IMODE(os.stat(os.path.join(folder, left[0])).st_mode)
        assert mode == 0o600, f"{where}: the temporary file has mode {mode:o} while it is written"
    os.kill(process.pid, number)
    os.kill(process.pid, signal.SIGCONT)
    check_ended_by(runner, folder, process, number, where)
    assert direction.holds_old_or_new(), f"{where}: the output is neither the old file nor the new one"
    return read(direction.output) == direction.old


@case
def every_signal_that_ends_a_run_removes_its_temporary_file(runner, folder):
    # Catches: a signal without a handler (Ctrl+\\ SIGQUIT, SIGUSR1, an alarm, a crash, SIGIO, SIGPWR,
    # SIGSTKFLT, a real-time signal) leaving a full-size temporary file; a temporary file readable
    # by others while it is written.
    if shim_missing(runner):
        return shim_missing(runner)
    for direction in directions(runner, folder):
        for number in ENDINGS + QUIET_ENDINGS + CRASHES:
            kept = signalled_run(runner, folder, direction, number, "pwrite:3", check_private=True)
            assert kept, f"{direction.name}, {signal_name(number)}: held mid-write, yet the output changed"


# The signals between the last classic one and SIGRTMIN that the C library keeps for its threads
# (32 and 33 with glibc): no program may handle or block them, so they end a run as SIGKILL does.
KEPT_BY_THE_C_LIBRARY = list(range(32, signal.SIGRTMIN))


@case
def signals_kept_by_the_c_library_end_a_run_as_sigkill_does(runner, folder):
    # What docs/output-guarantees.md promises of them: the output path holds the old file or the
    # complete new one at every step, and the temporary file may stay behind.
    # Catches: a promise that counts them among the signals that remove the temporary file, and a
    # leftover that is anything but the one temporary file of the run.
    if shim_missing(runner):
        return shim_missing(runner)
    direction = directions(runner, folder)[0]
    for number in KEPT_BY_THE_C_LIBRARY:
        for hold in ("pwrite:3", "fchmod:1", "fsync:1", "rename:1"):
            where = f"{direction.name}, signal {number} at {hold}"
            direction.reset()
            process = start(runner, [direction.source], hold)
            wait_until_held(process, where)
            os.kill(process.pid, number)
            os.kill(process.pid, signal.SIGCONT)
            assert finish(process, where) == -number, where
            assert direction.holds_old_or_new(), f"{where}: the output is neither the old file nor the new one"
            left = temporaries(folder)
            assert len(left) <= 1, f"{where}: temporary files left: {left}"
            for name in left:
                os.remove(os.path.join(folder, name))
    assert len(KEPT_BY_THE_C_LIBRARY) == 2, KEPT_BY_THE_C_LIBRARY


@case
def signal_at_every_held_point_of_the_output_leaves_old_or_new_and_no_temporary_file(runner, folder):
    # Catches: the interrupt mask around creating the temporary file made empty (a signal right
    # after the create finds no name to remove), and around the commit.
    if shim_missing(runner):
        return shim_missing(runner)
    for direction in directions(runner, folder):
        for hold in ("create:1", "pwrite:1", "fchmod:1", "fsync:1", "rename:1"):
            for number in (signal.SIGTERM, signal.SIGQUIT):
                kept = signalled_run(runner, folder, direction, number, hold)
                if hold in ("create:1", "pwrite:1"):
                    assert kept, f"{direction.name} at {hold}: the output changed"


@case
def many_runs_ended_at_random_moments_leave_no_temporary_file(runner, folder):
    # Catches what the held points cannot: a window of a few instructions that no call marks.
    if runner.windows:
        return NATIVE_ONLY
    wav = patterned_wave(2000, 7)
    wav_path, out = os.path.join(folder, "t.wav"), os.path.join(folder, "t._xsnd")
    write(wav_path, wav)
    began = time.monotonic()
    process = start(runner, [wav_path])
    assert finish(process, "uninterrupted run") == 0
    run_time = time.monotonic() - began
    randomness = random.Random(15)
    landed = 0
    for _ in range(150):
        write(out, b"older output")
        process = start(runner, [wav_path])
        time.sleep(randomness.uniform(0, run_time))
        process.send_signal(signal.SIGTERM)
        code = finish(process, "a run ended by SIGTERM")
        assert code in (0, -signal.SIGTERM), code
        landed += code != 0
        assert temporaries(folder) == [], f"temporary files left: {temporaries(folder)}"
        data = read(out)
        assert data == b"older output" or (len(data) == 139 + len(wav) and data[139:] == wav), len(data)
    assert landed > 0, "no SIGTERM landed while the tool ran"


@case
def signals_ignored_by_the_parent_stay_ignored(runner, folder):
    # Catches handlers installed where the parent (nohup) ignores a signal: the run must go on to
    # a complete output.
    if shim_missing(runner):
        return shim_missing(runner)
    direction = directions(runner, folder)[0]
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1, signal.SIGIO,
                   signal.SIGRTMIN, signal.SIGRTMAX) + tuple(CRASHES):
        if runner.sanitized and number in SANITIZER_REPORTS:
            continue  # the sanitizer's own handler takes these whatever the parent set
        where = f"{signal_name(number)} ignored by the parent"
        direction.reset()
        process = start(runner, [direction.source], "pwrite:3", ignored=(number,))
        wait_until_held(process, where)
        os.kill(process.pid, number)
        os.kill(process.pid, signal.SIGCONT)
        assert finish(process, where) == 0, where
        assert same_but_timestamp(read(direction.output), direction.new), f"{where}: no complete output"
        assert temporaries(folder) == [] and stat.S_IMODE(os.stat(direction.output).st_mode) == 0o600, where
    assert listing(folder) == ["u.bin", "u.wav", "w._xsnd", "w.wav"], listing(folder)


# The signals whose default action lets a process go on: a resized terminal window, a child's end,
# urgent socket data, and the continue that follows a stop.
GOING_ON = [signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG, signal.SIGCONT]


@case
def signals_that_end_nothing_leave_a_held_run_to_complete(runner, folder):
    # Catches such a signal handled as an ending: a terminal window resized while the tool runs
    # would remove the temporary file, and the run would fail or vanish.
    if shim_missing(runner):
        return shim_missing(runner)
    for direction in directions(runner, folder):
        for hold in ("pwrite:3", "fsync:1"):
            for number in GOING_ON:
                where = f"{direction.name}, {signal_name(number)} at {hold}"
                direction.reset()
                process = start(runner, [direction.source], hold)
                wait_until_held(process, where)
                os.kill(process.pid, number)
                os.kill(process.pid, signal.SIGCONT)
                assert finish(process, where) == 0, where
                assert same_but_timestamp(read(direction.output), direction.new), f"{where}: no complete output"
                assert temporaries(folder) == [], f"{where}: temporary files left: {temporaries(folder)}"


def read_terminal(master, expected, seconds=30):
    """What the terminal shows until it shows `expected` (or the time is up)."""
    shown = b""
    deadline = time.monotonic() + seconds
    while expected not in shown and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if ready:
            shown += os.read(master, 4096)
    return shown


@case
def hang_up_and_ctrl_c_of_the_terminal_that_the_parent_ignored_let_the_run_complete(runner, folder):
    # Catches handlers installed for the signals that the parent ignored (nohup ignores SIGHUP, a
    # shell's background job SIGINT), which would then tell a signal sent from outside from the
    # tool's own fault by its sender: the terminal's hang-up and Ctrl+C come from the kernel, as a
    # fault does, and would remove the file and end the run.
    if shim_missing(runner):
        return shim_missing(runner)
    for direction in directions(runner, folder):
        for how in ("the terminal hung up", "Ctrl+C on the terminal"):
            where = f"{direction.name}, {how}, SIGHUP and SIGINT ignored by the parent"
            direction.reset()
            master, slave = os.openpty()
            try:
                process = start(runner, [direction.source], "pwrite:3", ignored=(signal.SIGHUP, signal.SIGINT),
                                terminal=slave)
                os.close(slave)
                slave = None
                wait_until_held(process, where)
                if how.startswith("Ctrl+C"):
                    os.write(master, b"\x03")
                    # The terminal echoes ^C once it has signalled its foreground process group.
                    assert b"^C" in read_terminal(master, b"^C"), f"{where}: the terminal did not take Ctrl+C"
                else:
                    os.close(master)  # the hang-up: SIGHUP, then SIGCONT, to the session's leader
                    master = None
                os.kill(process.pid, signal.SIGCONT)
                assert finish(process, where) == 0, where
            finally:
                for fd in (master, slave):
                    if fd is not None:
                        os.close(fd)
            assert same_but_timestamp(read(direction.output), direction.new), f"{where}: no complete output"
            assert temporaries(folder) == [], f"{where}: temporary files left: {temporaries(folder)}"


# The faults that the shim makes the processor raise, with the signal each ends the process by.
FAULTS = {"segv": signal.SIGSEGV, "bus": signal.SIGBUS, "fpe": signal.SIGFPE, "ill": signal.SIGILL,
          "abort": signal.SIGABRT}


def crashed_run(runner, folder, direction, crash, ignored=()):
    """One run in which the processor raises the fault `crash` ("call:n:kind"); checks that it
    ended by that fault and left the old output and no temporary file."""
    number = FAULTS[crash.rsplit(":", 1)[1]]
    where = f"{direction.name}, a fault ({crash})" + (" that the parent ignores" if ignored else "")
    direction.reset()
    process = start(runner, [direction.source], crash=crash, ignored=ignored)
    check_ended_by(runner, folder, process, number, where)
    assert read(direction.output) == direction.old, f"{where}: the old output changed"


@case
def a_fault_inside_a_step_that_holds_the_interrupts_removes_the_temporary_file(runner, folder):
    # Catches: the crash signals blocked with the interrupts while the temporary file is created
    # and committed (a fault there ends the process without its handler, the file left behind),
    # and a name that the handler finds only some instructions after the file exists.
    if shim_missing(runner):
        return shim_missing(runner)
    for direction in directions(runner, folder):
        for step in ("create:1", "fchown:1", "fchmod:1", "fsync:1", "rename:1"):
            crashed_run(runner, folder, direction, step + ":segv")
        for kind in ("bus", "fpe", "ill"):
            crashed_run(runner, folder, direction, "fsync:1:" + kind)


@case
def a_fault_under_a_crash_signal_that_the_parent_ignores_still_removes_the_temporary_file(runner, folder):
    # Catches: a crash signal that the parent ignored left without a handler, so that a real fault
    # (which the kernel delivers however the signal is set) ends the run without removing the
    # file; the tool's own abort() taken for a signal sent from outside, since it is not raised by
    # the processor. The same signal sent by another process stays ignored (see the case above).
    if shim_missing(runner):
        return shim_missing(runner)
    direction = directions(runner, folder)[0]
    for kind, number in FAULTS.items():
        if runner.sanitized and number in SANITIZER_REPORTS:
            continue  # the sanitizer's own handler takes these whatever the parent set
        for step in ("pwrite:3", "fsync:1"):
            crashed_run(runner, folder, direction, f"{step}:{kind}", ignored=(number,))


def swap_folders(one, other):
    """Exchanges the names of two folders, as another program could between two steps of a run."""
    between = one + ".between"
    os.rename(one, between)
    os.rename(other, one)
    os.rename(between, other)


def let_go(process, where):
    os.kill(process.pid, signal.SIGCONT)
    wait_until_held(process, where)


@case
def output_folder_swapped_mid_run_never_redirects_the_output_onto_the_input(runner, folder):
    # Catches a same-file guard that judges the output path once and a commit that goes by the
    # path again: the output's folder renamed away before the guard (a decoy folder in its place)
    # and back after it, and a RIFF file named song._xsnd is replaced by its wrapped form. Held
    # at each step after the guard: the examination's look at the name, the create, the mode,
    # the flush, the rename. And the output name made a hard link to the input just before the
    # rename: the commit must see that and refuse.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(20000, 4)
    real, decoy = os.path.join(folder, "d"), os.path.join(folder, "decoy")
    source = os.path.join(real, "song._xsnd")
    # Which look at the output's name is the examination's: the second, after the guard's, in a
    # run whose output path has the same shape.
    probe = os.path.join(folder, "p")
    os.mkdir(probe)
    write(os.path.join(probe, "song.wav"), wav)
    _, _, calls = logged_run(runner, folder, [os.path.join(probe, "song.wav")])
    looks = [n for name, n, argument in calls if name == "lstat" and argument == os.path.join(probe, "song._xsnd")]
    assert len(looks) >= 2, calls
    shutil.rmtree(probe)
    for step in (f"lstat:{looks[1]}", "create:1", "fchmod:1", "fsync:1", "rename:1"):
        where = f"the folder swapped before the guard and back at {step}"
        for path, content in ((real, wav), (decoy, b"a decoy file")):
            shutil.rmtree(path, ignore_errors=True)
            os.mkdir(path)
            write(os.path.join(path, "song._xsnd"), content)
        process = start(runner, [source], hold=f"pread:1,{step}")
        wait_until_held(process, f"{where}: before the guard")
        swap_folders(real, decoy)
        let_go(process, where)
        swap_folders(real, decoy)
        os.kill(process.pid, signal.SIGCONT)
        out, err = base.communicate(process, 60, where)
        assert (process.returncode, err) == (0, b""), (where, process.returncode, out, err)
        assert read(source) == wav, f"{where}: the input was replaced ({out!r})"
        assert temporaries(real) == [] and temporaries(decoy) == [], where
        assert listing(real) == ["song._xsnd"], (where, listing(real))

    work, wav_path, output = tone_in_work(folder, wav)
    write(output, b"older output")
    process = start(runner, [wav_path], hold="fsync:1")
    wait_until_held(process, "the output made a link to the input")
    os.remove(output)
    os.link(wav_path, output)
    os.kill(process.pid, signal.SIGCONT)
    out, err = base.communicate(process, 60, "the output made a link to the input")
    assert (process.returncode, out, err) == (0, cannot_write(runner, output), b""), (process.returncode, out, err)
    assert read(wav_path) == wav and os.path.samefile(wav_path, output), "the input's other name was replaced"
    assert listing(work) == ["tone._xsnd", "tone.wav"], listing(work)


@case
def a_link_swapped_in_at_the_output_name_lends_the_new_file_nothing(runner, folder):
    # Catches a commit that decides the new file's owner and mode from a second look at the name
    # (one that follows a link): root converts another user's song._xsnd in a folder that user
    # may write; after the examination that user puts at song.wav a link to a set-user-id root
    # program, and puts the plain file back before the last look. The new song.wav must be the
    # user's, with no set-id bit, and the program untouched; left in place, the link fails the
    # run and stays as it was. (The sticky folder is the user's own: root replaces no other
    # user's file in a sticky folder that everyone may write.)
    if shim_missing(runner):
        return shim_missing(runner)
    if os.geteuid() != 0:
        return "skip: needs root, to run as root over another user's files"
    nobody = pwd.getpwnam("nobody")
    program = os.path.join(folder, "program")
    program_bytes = b"\x7fELF a set-user-id root program"
    write(program, program_bytes)
    os.chmod(program, 0o4755)
    wav = patterned_wave(20000, 3)
    for shared, owner, folder_mode in (("sticky", nobody.pw_uid, 0o1777), ("own", nobody.pw_uid, 0o755)):
        for swap_back in (True, False):
            where = f"{shared} folder, the link {'swapped back' if swap_back else 'left'}"
            work = os.path.join(folder, shared)
            shutil.rmtree(work, ignore_errors=True)
            os.mkdir(work)
            os.chown(work, owner, owner and nobody.pw_gid)
            os.chmod(work, folder_mode)
            source, output = os.path.join(work, "song._xsnd"), os.path.join(work, "song.wav")
            aside = output + ".aside"
            write(source, base.xsnd_by_hand(payload=wav))
            write(output, b"older output")
            for path in (source, output):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
                os.chmod(path, 0o644)
            process = start(runner, [source], hold="create:1,fsync:1")
            wait_until_held(process, f"{where}: after the examination")
            os.rename(output, aside)
            os.symlink(program, output)
            os.lchown(output, nobody.pw_uid, nobody.pw_gid)
            let_go(process, f"{where}: at the flush")
            if swap_back:
                os.rename(aside, output)
            os.kill(process.pid, signal.SIGCONT)
            out, err = base.communicate(process, 60, where)
            assert read(program) == program_bytes and os.stat(program).st_uid == 0, f"{where}: the program changed"
            assert stat.S_IMODE(os.stat(program).st_mode) == 0o4755, f"{where}: the program's mode changed"
            assert temporaries(work) == [], (where, temporaries(work))
            if swap_back:
                assert (process.returncode, out, err) == (0, b"", b""), (where, process.returncode, out, err)
                status = os.lstat(output)
                assert stat.S_ISREG(status.st_mode) and read(output) == wav, f"{where}: not the new file"
                assert (status.st_uid, status.st_gid) == (nobody.pw_uid, nobody.pw_gid), (where, status.st_uid)
                assert stat.S_IMODE(status.st_mode) == 0o644, f"{where}: mode {stat.S_IMODE(status.st_mode):o}"
            else:
                assert (process.returncode, out, err) == (0, cannot_write(runner, output), b""), (where, out, err)
                assert os.path.islink(output) and os.readlink(output) == program, f"{where}: the link was replaced"
                assert read(aside) == b"older output", where


ACCESS_ACL = "system.posix_acl_access"


@case
def output_folder_swapped_after_the_examination_keeps_the_examined_files_attributes(runner, folder):
    # Catches a commit that looks at the replaced file again by its path, or reads its ACL by its
    # path: with the output's folder swapped for another after the examination, the path leads to
    # another file, whose mode, owner, group and ACL the new output would get, while the output
    # itself goes beside the file that was examined, in the folder held from the start.
    if shim_missing(runner):
        return shim_missing(runner)
    if os.geteuid() != 0:
        return "skip: needs root, to give the files to other users"
    setfacl = shutil.which("setfacl")
    if setfacl is None:
        return base.SetUpSkip("skip: setfacl (acl) is not installed")
    wav = patterned_wave(20000, 4)
    real, decoy = os.path.join(folder, "d"), os.path.join(folder, "decoy")
    olds = {real: (4711, 4712, 0o640, "u:4713:r"), decoy: (4714, 4715, 0o604, "u:4716:rw,g::-")}
    for path, (uid, gid, old_mode, acl) in olds.items():
        os.mkdir(path)
        out = os.path.join(path, "tone._xsnd")
        write(out, b"older output in " + os.fsencode(os.path.basename(path)))
        os.chown(out, uid, gid)
        os.chmod(out, old_mode)
        if subprocess.run([setfacl, "-m", acl, out], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return "skip: the temporary folder's file system keeps no ACLs"

    def attributes(path):
        status = os.stat(path)
        return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), os.getxattr(path, ACCESS_ACL)

    examined = attributes(os.path.join(real, "tone._xsnd"))
    other = attributes(os.path.join(decoy, "tone._xsnd"))
    assert examined != other
    wav_path = os.path.join(real, "tone.wav")
    write(wav_path, wav)
    process = start(runner, [wav_path], hold="create:1")
    where = "the output's folder swapped for another after the examination"
    wait_until_held(process, where)
    swap_folders(real, decoy)
    os.kill(process.pid, signal.SIGCONT)
    assert finish(process, where) == 0, where
    # The examined folder now bears the other name.
    replaced, untouched = os.path.join(decoy, "tone._xsnd"), os.path.join(real, "tone._xsnd")
    base.check_wrapped(read(replaced), wav, 2500)
    assert attributes(replaced) == examined, f"{where}: {attributes(replaced)}, expected {examined}"
    assert read(untouched) == b"older output in decoy" and attributes(untouched) == other, \
        f"{where}: the other folder's file changed"
    assert listing(decoy) == ["tone._xsnd", "tone.wav"] and listing(real) == ["tone._xsnd"], \
        (listing(decoy), listing(real))
