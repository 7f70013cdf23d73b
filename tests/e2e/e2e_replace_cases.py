"""End-to-end cases: outputs replace files in one step.

The tool writes its output into a temporary file beside the output path
("<name>.xsndconv-<pid>-<n>.tmp") and moves it into place only once it is complete. After any
failure the output path holds what it held before, byte for byte, and no temporary file is left.
Imported by e2e_cases right after its driver section, so these cases run in that place.
"""
import contextlib
import os
import pwd
import shutil
import socket
import stat
import subprocess
import threading

import e2e_cases as base
from e2e_cases import case, error_output, expect_run, listing, read, write

NATIVE_ONLY = "skip: POSIX only (links, FIFOs, devices, signals and mounts of the native build)"
TEMPORARY_MARK = ".xsndconv-"
# A hang fails the case instead of holding the run: the tool is killed after this many seconds.
HANG_LIMIT = ["timeout", "-s", "KILL", "60"]


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if TEMPORARY_MARK in name)


def patterned_wave(data_size, seed=0):
    """A valid WAVE file whose payload bytes depend on their offset and on `seed` (fast for
    sizes of megabytes)."""
    block = bytes((i * 7 + seed) % 256 for i in range(4096))
    data = (block * (data_size // 4096 + 1))[:data_size]
    return base.plain_wave(0)[:40] + data_size.to_bytes(4, "little") + data


def tone_in_work(folder, wav):
    """A folder "work" in the case's folder holding tone.wav (`wav`); (work, tone.wav's path,
    the path of its output tone._xsnd)."""
    work = os.path.join(folder, "work")
    os.mkdir(work)
    wav_path = os.path.join(work, "tone.wav")
    write(wav_path, wav)
    return work, wav_path, os.path.join(work, "tone._xsnd")


FILE_SIZE_LIMIT_100K = ["sh", "-c", 'ulimit -f 200 && exec "$@"', "sh"]  # 100 KiB in 512-byte blocks


def cannot_open_output(runner, path):
    return error_output('Cannot open/create the file "' + runner.arg_path(path) + '".')


def cannot_write(runner, path):
    return error_output('Cannot write the file "' + runner.arg_path(path) + '".')


def same_but_timestamp(a, b):
    """Two sound resource files equal but for the clock (offsets 32 to 39)."""
    return len(a) == len(b) and a[:32] == b[:32] and a[40:] == b[40:]


@contextlib.contextmanager
def small_tmpfs(folder, size):
    """A tmpfs of `size` bytes mounted inside `folder`; yields its path, or "skip: ..." when this
    machine does not let us mount one (not root, no mount command, a container that forbids it)."""
    point = os.path.join(folder, "small")
    os.mkdir(point)
    try:
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", point],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except OSError as error:
        yield f"skip: cannot mount a tmpfs here: {error}"
        return
    if result.returncode != 0:
        yield "skip: cannot mount a tmpfs here: " + result.stdout.decode(errors="replace").strip()
        return
    try:
        yield point
    finally:
        subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fill_up(folder):
    """Fills the file system of `folder` to the last byte with a file named "filler"."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        chunk = bytes(65536)
        while chunk:
            try:
                f.write(chunk)
            except OSError:
                chunk = chunk[:len(chunk) // 2]


@case
def replacing_outputs_leaves_no_temporary_file(runner, folder):
    wav_path, xsnd_path = os.path.join(folder, "tone.wav"), os.path.join(folder, "hit.bin")
    wav = patterned_wave(100000)
    write(wav_path, wav)
    write(xsnd_path, base.xsnd_by_hand(payload=wav))
    write(os.path.join(folder, "tone._xsnd"), b"older output" * 1000)
    write(os.path.join(folder, "hit.wav"), b"older output")
    expect_run(runner, [runner.arg_path(wav_path)], b"")
    expect_run(runner, [runner.arg_path(xsnd_path)], b"")
    base.check_wrapped(read(os.path.join(folder, "tone._xsnd")), wav, 12500)
    assert read(os.path.join(folder, "hit.wav")) == wav
    assert listing(folder) == ["hit.bin", "hit.wav", "tone._xsnd", "tone.wav"], listing(folder)


def as_unprivileged_user(runner, folder):
    """The wrapper that runs the tool as the user nobody, from a copy in `folder` (which nobody can
    reach wherever the build lies); a SetUpSkip where this cannot be arranged."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return base.SetUpSkip("skip: setpriv (util-linux) is not installed")
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        return base.SetUpSkip("skip: this machine has no user nobody")
    tool = os.path.join(folder, "bin", "xsndconv")
    os.mkdir(os.path.dirname(tool))
    shutil.copy(runner.exe, tool)
    os.chmod(os.path.dirname(tool), 0o755)
    os.chmod(tool, 0o755)
    os.chmod(folder, 0o755)
    wrapper = [setpriv, f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
               "sh", "-c", f'shift && exec "{tool}" "$@"', "sh"]
    return wrapper


@case
def read_only_output_is_refused_and_kept(runner, folder):
    # Under Wine a file without write permission carries the Windows read-only attribute.
    # Natively root may write any file, so the run goes as an unprivileged user, in a folder that
    # user may write: only the tool's own check stands between it and replacing the file.
    wrapper = ()
    work = folder
    if not runner.windows and os.geteuid() == 0:
        wrapper = as_unprivileged_user(runner, folder)
        if base.is_skip(wrapper):
            return wrapper
        work = os.path.join(folder, "work")
        os.mkdir(work)
        os.chmod(work, 0o777)
    wav_path, out = os.path.join(work, "tone.wav"), os.path.join(work, "tone._xsnd")
    write(wav_path, patterned_wave(3000))
    os.chmod(wav_path, 0o644)
    write(out, b"read-only output")
    os.chmod(out, 0o444)
    try:
        code, shown = runner.run([runner.arg_path(wav_path)], wrapper=wrapper)
        assert (code, shown) == (0, cannot_open_output(runner, out)), (code, shown)
    finally:
        os.chmod(out, 0o644)
    assert read(out) == b"read-only output"
    assert listing(work) == ["tone._xsnd", "tone.wav"], listing(work)


@case
def full_disk_keeps_the_old_output(runner, folder):
    # Catches also the open failure's message given for a write failure where nothing stood at
    # the output path: the output could be created, its bytes could not be written.
    with small_tmpfs(folder, 1024 * 1024) as small:
        if small.startswith("skip"):
            return small
        wav_path, out = os.path.join(small, "tone.wav"), os.path.join(small, "tone._xsnd")
        wav = patterned_wave(600 * 1024)
        write(wav_path, wav)
        for old in (b"older output " * 8000, None):
            if old is not None:
                write(out, old)
            expect_run(runner, [runner.arg_path(wav_path)], cannot_write(runner, out))
            assert read(wav_path) == wav
            if old is not None:
                assert read(out) == old
                os.remove(out)
            assert listing(small) == ["tone.wav"], listing(small)


@case
def file_size_limit_is_a_write_failure(runner, folder):
    # Without SIGXFSZ ignored the limit kills the tool mid-write, without a word. With or without
    # an older output, the message is the write failure's.
    if runner.windows:
        return NATIVE_ONLY
    wav_path, out = os.path.join(folder, "tone.wav"), os.path.join(folder, "tone._xsnd")
    wav = patterned_wave(400 * 1024)
    write(wav_path, wav)
    limit = FILE_SIZE_LIMIT_100K
    for old in (b"older output", None):
        if old is not None:
            write(out, old)
        code, shown = runner.run([wav_path], wrapper=limit)
        assert code == 0 and shown == cannot_write(runner, out), (old, code, shown)
        assert read(wav_path) == wav
        if old is not None:
            assert read(out) == old
            os.remove(out)
        assert listing(folder) == ["tone.wav"], listing(folder)


@case
def links_at_the_output_path(runner, folder):
    # A symbolic link stays a link and its target is replaced; a dangling one is refused; the
    # other names of a hard-linked output keep the old content.
    if runner.windows:
        return NATIVE_ONLY
    elsewhere = os.path.join(folder, "elsewhere")
    os.mkdir(elsewhere)
    wav = patterned_wave(20000)
    wav_path = os.path.join(folder, "tone.wav")
    write(wav_path, wav)
    target, out = os.path.join(elsewhere, "real._xsnd"), os.path.join(folder, "tone._xsnd")
    write(target, b"old target")
    os.symlink(os.path.join("elsewhere", "real._xsnd"), out)
    expect_run(runner, [wav_path], b"")
    assert os.path.islink(out) and os.readlink(out) == os.path.join("elsewhere", "real._xsnd")
    base.check_wrapped(read(target), wav, 2500)
    assert listing(elsewhere) == ["real._xsnd"] and listing(folder) == ["elsewhere", "tone._xsnd", "tone.wav"]

    os.remove(out)
    os.symlink(os.path.join("elsewhere", "missing._xsnd"), out)
    expect_run(runner, [wav_path], cannot_open_output(runner, out))
    assert os.path.islink(out) and listing(elsewhere) == ["real._xsnd"], listing(elsewhere)

    os.remove(out)
    write(out, b"old shared content")
    other = os.path.join(elsewhere, "other name")
    os.link(out, other)
    expect_run(runner, [wav_path], b"")
    base.check_wrapped(read(out), wav, 2500)
    assert read(other) == b"old shared content"
    assert temporaries(folder) == [] and temporaries(elsewhere) == []


PLANTED_LINK = 'The output file "{}" is reached through a symbolic link that another user owns in a shared folder; it is not followed.'


@case
def link_planted_in_a_shared_folder_is_not_followed(runner, folder):
    # Catches following a link that another user planted at the output path in a sticky folder
    # that everyone may write (as /tmp): the kernel refuses to follow it (fs.protected_symlinks),
    # but a link resolved by hand and a rename would replace any file the user may write. The
    # same link is followed where the rule allows it: owned by the user or by the folder's owner,
    # or in a folder that is not sticky. Every folder is made inside the case's own.
    if runner.windows:
        return NATIVE_ONLY
    if os.geteuid() != 0:
        return "skip: needs root, to give the link to another user"
    nobody = pwd.getpwnam("nobody").pw_uid
    shared = os.path.join(folder, "shared")
    os.mkdir(shared)
    victim = os.path.join(folder, "victim._xsnd")
    wav_path, out = os.path.join(shared, "tone.wav"), os.path.join(shared, "tone._xsnd")
    wav = patterned_wave(20000)
    write(wav_path, wav)
    rows = [
        ("sticky, world-writable, link owned by another user", 0o1777, 0, nobody, False),
        ("sticky, world-writable, link owned by the user", 0o1777, 0, 0, True),
        ("sticky, world-writable, another user's folder, link owned by the user", 0o1777, nobody, 0, True),
        ("sticky, world-writable, link owned by the folder's owner", 0o1777, nobody, nobody, True),
        ("world-writable but not sticky", 0o777, 0, nobody, True),
        ("sticky but not world-writable", 0o1775, 0, nobody, True),
    ]
    for where, folder_mode, folder_owner, link_owner, followed in rows:
        write(victim, b"another file the user may write")
        os.chown(shared, folder_owner, 0)
        os.chmod(shared, folder_mode)
        os.symlink(victim, out)
        os.lchown(out, link_owner, 0)
        expected = b"" if followed else base.error_output(PLANTED_LINK.format(out))
        code, shown = runner.run([wav_path])
        assert (code, shown) == (0, expected), (where, code, shown)
        if followed:
            base.check_wrapped(read(victim), wav, 2500)
        else:
            assert read(victim) == b"another file the user may write", f"{where}: the link's target was replaced"
        assert os.path.islink(out) and os.readlink(out) == victim, where
        assert listing(shared) == ["tone._xsnd", "tone.wav"] and temporaries(folder) == [], (where, listing(shared))
        os.remove(out)

    # A chain: a link of the user's own leads to a planted one.
    os.chown(shared, 0, 0)
    os.chmod(shared, 0o1777)
    planted = os.path.join(shared, "planted")
    os.symlink(victim, planted)
    os.lchown(planted, nobody, 0)
    os.symlink("planted", out)
    write(victim, b"another file the user may write")
    expect_run(runner, [wav_path], base.error_output(PLANTED_LINK.format(out)))
    assert read(victim) == b"another file the user may write"


@case
def fifos_sockets_and_devices_are_refused_without_blocking(runner, folder):
    if runner.windows:
        return NATIVE_ONLY
    wav_path = os.path.join(folder, "tone.wav")
    write(wav_path, patterned_wave(3000))
    out = os.path.join(folder, "tone._xsnd")

    fifo_in = os.path.join(folder, "pipe.wav")
    os.mkfifo(fifo_in)  # no writer ever comes
    code, shown = runner.run([fifo_in], wrapper=HANG_LIMIT)
    assert code == 0 and shown == error_output('Cannot open the file "' + fifo_in + '".'), (code, shown)
    os.remove(fifo_in)

    def bound_socket(path):
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(path)  # the socket file stays after the socket is closed

    makers = [("a FIFO with no reader", os.mkfifo), ("a socket", bound_socket)]
    if os.geteuid() == 0:
        makers.append(("a device node", lambda path: os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))))
    for what, make in makers:
        make(out)
        kind = stat.S_IFMT(os.lstat(out).st_mode)
        code, shown = runner.run([wav_path], wrapper=HANG_LIMIT)
        assert code == 0 and shown == cannot_open_output(runner, out), (what, code, shown)
        assert stat.S_IFMT(os.lstat(out).st_mode) == kind, what
        assert listing(folder) == ["tone._xsnd", "tone.wav"], (what, listing(folder))
        os.remove(out)


@case
def closed_standard_output_still_ends_with_exit_code_0(runner, folder):
    # The error line goes into a pipe whose reader is gone: the line is lost, nothing else.
    if runner.windows:
        return NATIVE_ONLY
    reader, writer = os.pipe()
    os.close(reader)
    try:
        process = runner.popen(runner.command([os.path.join(folder, "missing.wav")]), stdin=subprocess.DEVNULL,
                               stdout=writer, stderr=subprocess.PIPE, env=runner.env())
    finally:
        os.close(writer)
    _, errors = base.communicate(process, 60, "a run whose output has no reader")
    assert process.returncode == 0, process.returncode
    assert errors == b"", errors[:2000]


@case
def backslash_in_a_posix_name_is_part_of_the_name(runner, folder):
    # a\b.wav is one file on POSIX: its output a\b._xsnd lies beside it, not in a folder "a",
    # and ..\up.wav never writes into the parent folder.
    if runner.windows:
        return NATIVE_ONLY
    os.mkdir(os.path.join(folder, "a"))
    write(os.path.join(folder, "a", "b._xsnd"), b"unrelated file")
    wav = patterned_wave(2000)
    names = ["a\\b.wav", "\\lead.wav", "..\\up.wav"]
    for name in names:
        write(os.path.join(folder, name), wav)
        expect_run(runner, [name], b"", cwd=folder)
        expect_run(runner, [os.path.join(folder, name)], b"")
        stem = name[:-len(".wav")]
        base.check_wrapped(read(os.path.join(folder, stem + "._xsnd")), wav, 250)
    assert read(os.path.join(folder, "a", "b._xsnd")) == b"unrelated file"
    expected = sorted(["a"] + names + [n[:-len(".wav")] + "._xsnd" for n in names])
    assert listing(folder) == expected, listing(folder)
    assert not os.path.exists(os.path.join(os.path.dirname(folder), "up._xsnd"))


def run_together(runner, argument_lists):
    """Starts one run per argument list at once; returns their (exit code, output) pairs."""
    results = [None] * len(argument_lists)

    def one(index):
        results[index] = runner.run(argument_lists[index])

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(argument_lists))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


@case
def two_runs_writing_one_output_end_with_one_complete_output(runner, folder):
    # song.wav and song.dat both wrap into song._xsnd.
    first, second = patterned_wave(6 << 20, 1), patterned_wave(5 << 20, 2)
    write(os.path.join(folder, "song.wav"), first)
    write(os.path.join(folder, "song.dat"), second)
    out = os.path.join(folder, "song._xsnd")
    expect_run(runner, [runner.arg_path(os.path.join(folder, "song.wav"))], b"")
    from_first = read(out)
    expect_run(runner, [runner.arg_path(os.path.join(folder, "song.dat"))], b"")
    from_second = read(out)
    # A run whose output was replaced by the other run's after it looked at it does not replace
    # what it never looked at: it fails, and the other run's output stays.
    for _ in range(4):
        results = run_together(runner, [[runner.arg_path(os.path.join(folder, "song.wav"))],
                                         [runner.arg_path(os.path.join(folder, "song.dat"))]])
        assert (0, b"") in results and all(result in ((0, b""), (0, cannot_write(runner, out))) for result in results), \
            results
        result = read(out)
        assert same_but_timestamp(result, from_first) or same_but_timestamp(result, from_second), len(result)
        assert listing(folder) == ["song._xsnd", "song.dat", "song.wav"], listing(folder)


@case
def a_run_reading_a_file_that_another_run_replaces_reads_it_whole(runner, folder):
    # u.wav is wrapped while another run unwraps u.bin into u.wav.
    old, new = patterned_wave(6 << 20, 3), patterned_wave(5 << 20, 4)
    wav_path, bin_path = os.path.join(folder, "u.wav"), os.path.join(folder, "u.bin")
    write(bin_path, base.xsnd_by_hand(payload=new))
    for _ in range(4):
        write(wav_path, old)
        results = run_together(runner, [[runner.arg_path(wav_path)], [runner.arg_path(bin_path)]])
        assert results == [(0, b""), (0, b"")], results
        wrapped = read(os.path.join(folder, "u._xsnd"))
        assert wrapped[139:] in (old, new), len(wrapped)
        assert read(wav_path) == new
        assert listing(folder) == ["u._xsnd", "u.bin", "u.wav"], listing(folder)


@case
def folder_the_user_may_write_but_not_list_converts(runner, folder):
    # A drop folder (mode 0333): its users may create and replace files there, not list it. The
    # tool holds the folder open without reading it, as a descriptor that only names it.
    # Catches: the output's folder opened for reading (every conversion there refused).
    if runner.windows:
        return NATIVE_ONLY
    if os.geteuid() != 0:
        return "skip: needs root, to run the tool as another user"
    wrapper = as_unprivileged_user(runner, folder)
    if base.is_skip(wrapper):
        return wrapper
    work = os.path.join(folder, "drop")
    os.mkdir(work)
    wav = patterned_wave(3000)
    wav_path, out = os.path.join(work, "tone.wav"), os.path.join(work, "tone._xsnd")
    write(wav_path, wav)
    os.chmod(wav_path, 0o644)
    os.chmod(work, 0o333)
    try:
        for old in (None, b"older output"):
            if old is not None:
                write(out, old)
                os.chmod(out, 0o666)
            code, shown = runner.run([wav_path], wrapper=wrapper)
            assert (code, shown) == (0, b""), (old, code, shown)
            base.check_layout(read(out), len(wav), 375)
    finally:
        os.chmod(work, 0o755)
    assert listing(work) == ["tone._xsnd", "tone.wav"], listing(work)


@case
def output_path_too_long_for_the_system_cannot_be_created(runner, folder):
    # An input path of 4094 bytes gives an output path of 4096, one more than Linux takes.
    # Catches: the guard's failure to hold a folder for so long a path taken for a look that
    # failed ("cannot check whether it is the input") rather than an output that cannot exist.
    if runner.windows:
        return NATIVE_ONLY
    deep = folder
    while len(deep) < 4094 - 260:
        deep = os.path.join(deep, "d" * 200)
    os.makedirs(deep)
    wav_path = os.path.join(deep, "n" * (4094 - len(deep) - 1 - len(".wav")) + ".wav")
    assert len(wav_path) == 4094
    write(wav_path, patterned_wave(3000))
    out = wav_path[:-len(".wav")] + "._xsnd"
    code, shown = runner.run([wav_path])
    assert (code, shown) == (0, cannot_open_output(runner, out)), (code, shown[:200])
    assert listing(deep) == [os.path.basename(wav_path)]
