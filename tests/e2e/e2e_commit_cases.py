"""End-to-end cases: the step that puts a finished output in place, watched and failed.

A small library loaded into the tool (LD_PRELOAD, the runner's shim) logs the file calls of the
commit and makes a chosen one fail. The new file must be private (0600) while it is written and
take its final mode just before the rename: the replaced file's bits, or for a new output what a
plain create gives under the umask. A replaced file's data is flushed before the rename. Any
failure to look at the target, to give it its owner, to set the mode or to flush keeps the old
output; a user who cannot give the new file the old one's group opens it to no other group. A
failed look at the input or its output's name refuses the run, and a temporary file that cannot
be removed is named in the error line.
Imported by e2e_cases after the replacement cases.
"""
import errno
import grp
import os
import pwd
import shutil
import signal
import stat
import subprocess
import time

import e2e_cases as base
from e2e_cases import case, expect_run, listing, read, write
from e2e_replace_cases import (FILE_SIZE_LIMIT_100K, NATIVE_ONLY, as_unprivileged_user, cannot_open_output, cannot_write,
                                patterned_wave, temporaries, tone_in_work)

NO_SHIM = base.SetUpSkip("skip: needs the file-call shim (run_e2e.py --shim), which the native build makes")


def shim_missing(runner):
    """The skip of a case that loads the file-call shim into a native run, or None."""
    if runner.windows:
        return NATIVE_ONLY
    return None if runner.shim else NO_SHIM


def umask_wrapper(mask):
    return ["sh", "-c", f'umask {mask:03o} && exec "$@"', "sh"]


def logged_run(runner, folder, args, fail=None, wrapper=(), cwd=None):
    """Runs the tool with the shim (from `cwd`, if given); returns (exit code, output, the logged
    calls as (name, n, argument) tuples)."""
    log = os.path.join(folder, "calls.log")
    if os.path.exists(log):
        os.remove(log)
    extra = {"LD_PRELOAD": runner.shim, "XSNDCONV_SHIM_LOG": log}
    if runner.sanitized:
        extra["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if fail:
        extra["XSNDCONV_SHIM_FAIL"] = fail
    code, out = runner.run(args, cwd=cwd, wrapper=wrapper, extra_env=extra)
    calls = []
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                name, n, argument = line.rstrip("\n").split(" ", 2)
                calls.append((name, int(n), argument))
        os.remove(log)
    return code, out, calls


def commit_calls(calls):
    """The calls of the commit: those after the last write of the new content."""
    writes = [i for i, (name, _, _) in enumerate(calls) if name == "pwrite"]
    assert writes, f"no write: {calls}"
    return calls[writes[-1] + 1:]


def last_look(calls, target):
    """The number of the last look at `target` that does not follow a link (lstat), right before
    the rename."""
    looks = [n for name, n, argument in commit_calls(calls) if name == "lstat" and argument == target]
    assert looks, f"no last look at {target}: {calls}"
    return looks[-1]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@case
def commit_sets_the_mode_last_and_flushes_a_replaced_file_before_the_rename(runner, folder):
    # Catches: the fsync before the rename dropped (a power cut could leave an empty file in the
    # old one's place); a temporary file readable by others while written; the mode mask 0777
    # (a replaced 01640 output loses its sticky bit); a set-id bit carried over (no sound file
    # needs one, and with one a mix-up of files would hand out a program that runs as another
    # user); the look at what stands at the output name moved away from right before the rename.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(50000)
    work, wav_path, out = tone_in_work(folder, wav)
    rows = [(old_mode, None) for old_mode in (0o600, 0o755, 0o2640, 0o4755, 0o6775, 0o1640)] + \
        [(None, 0o022), (None, 0o077)]
    for old_mode, mask in rows:
        where = f"old mode {old_mode:o}" if old_mode is not None else f"new output, umask {mask:03o}"
        if old_mode is not None:
            write(out, b"older output")
            os.chmod(out, old_mode)
        elif os.path.exists(out):
            os.remove(out)
        code, shown, calls = logged_run(runner, folder, [wav_path],
                                        wrapper=umask_wrapper(mask) if mask is not None else ())
        assert (code, shown) == (0, b""), (where, code, shown)
        base.check_wrapped(read(out), wav, 6250)
        final = old_mode & ~0o6000 if old_mode is not None else 0o666 & ~mask
        assert mode(out) == final, f"{where}: mode {mode(out):o}, expected {final:o}"
        steps = commit_calls(calls)
        names = [name for name, _, _ in steps]
        # The replaced file's ACL (or the folder's default for a new output) read from the object
        # the examination found, the mode set, and the last look at the name (never following a
        # link) right before the rename.
        expected = ["fchown", "getxattr", "fchmod", "fsync", "lstat", "rename"] if old_mode is not None else \
            ["getxattr", "fchmod", "lstat", "rename"]
        assert names == expected, f"{where}: the commit's calls {steps}"
        chmod = steps[names.index("fchmod")][2]
        assert chmod.split(" from ")[1] == f"600 to {final:o}", f"{where}: {chmod}"
        if old_mode is not None:
            assert steps[names.index("fsync")][2] == chmod.split(" ")[0], f"{where}: fsync of another file: {steps}"
        assert steps[-1][2].endswith(" -> " + out), steps[-1]
        assert listing(work) == ["tone._xsnd", "tone.wav"], (where, listing(work))


@case
def failed_look_mode_or_flush_at_the_commit_keeps_the_old_output(runner, folder):
    # Catches: a failed look at the target taken for "nothing there" (the old 0600 output then
    # replaced by an unflushed file with the default mode), a failed fchmod or fsync ignored, and
    # any failure of fchown taken for a refusal to give the file away.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(30000)
    work, wav_path, out = tone_in_work(folder, wav)
    old = b"older private output"

    def reset():
        write(out, old)
        os.chmod(out, 0o600)

    reset()
    _, _, calls = logged_run(runner, folder, [wav_path])
    look = last_look(calls, out)
    rows = [
        ("the last look at the target: EIO", f"lstat:{look}:{errno.EIO}", False),
        ("the last look at the target: EACCES", f"lstat:{look}:{errno.EACCES}", False),
        ("the last look at the target: ENOENT, the examined file gone", f"lstat:{look}:{errno.ENOENT}", False),
        ("fchmod: EIO", f"fchmod:1:{errno.EIO}", False),
        ("fsync: EIO", f"fsync:1:{errno.EIO}", False),
        ("fsync: ENOSPC", f"fsync:1:{errno.ENOSPC}", False),
        ("fchown: EIO, the new file's owner and group unknown", f"fchown:1:{errno.EIO}", False),
        ("fchown: EPERM, as for a user who may not give files away", f"fchown:1:{errno.EPERM}", True),
        ("fchown: EINVAL, ids that a user namespace does not map", f"fchown:1:{errno.EINVAL}", True),
    ]
    for where, fail, succeeds in rows:
        reset()
        code, shown, _ = logged_run(runner, folder, [wav_path], fail=fail)
        assert code == 0, (where, code)
        if succeeds:
            assert shown == b"", (where, shown)
            base.check_wrapped(read(out), wav, 3750)
        else:
            assert shown == cannot_write(runner, out), (where, shown)
            assert read(out) == old, f"{where}: the old output was replaced"
            assert mode(out) == 0o600, f"{where}: mode {mode(out):o}"
        assert listing(work) == ["tone._xsnd", "tone.wav"], (where, listing(work))
        assert read(wav_path) == wav

    # A mode change refused as file systems with fixed modes refuse it (EPERM, ENOSYS, EOPNOTSUPP):
    # the file as it then stands decides. Private (0600) as it was written, it opens to no one more
    # than the old 0600 output or a new output's 0644; a file that cannot be looked at then is not
    # put in place.
    for error in (errno.EPERM, errno.ENOSYS, errno.EOPNOTSUPP):
        for old_output in (False, True):
            where = f"fchmod: {errno.errorcode[error]}, {'over an old output' if old_output else 'a new output'}"
            if old_output:
                reset()
            elif os.path.exists(out):
                os.remove(out)
            code, shown, calls = logged_run(runner, folder, [wav_path], fail=f"fchmod:1:{error}")
            assert (code, shown) == (0, b""), (where, code, shown)
            base.check_wrapped(read(out), wav, 3750)
            assert mode(out) == 0o600, f"{where}: mode {mode(out):o}"
    names = [name for name, _, _ in calls]
    after = [n for name, n, _ in calls[names.index("fchmod"):] if name == "fstat"]
    assert after, f"no look at the file after the refused mode: {calls}"
    reset()
    code, shown, _ = logged_run(runner, folder, [wav_path], fail=f"fchmod:1:{errno.EPERM},fstat:{after[0]}:{errno.EIO}")
    assert (code, shown) == (0, cannot_write(runner, out)), ("fchmod refused, the file then not looked at", shown)
    assert read(out) == old and listing(work) == ["tone._xsnd", "tone.wav"], listing(work)
    # What the new file got at its create is the measure of a plain create: unknown, nothing is
    # written.
    created = [n for name, n, _ in calls[names.index("create"):] if name == "fstat"]
    reset()
    code, shown, _ = logged_run(runner, folder, [wav_path], fail=f"fstat:{created[0]}:{errno.EIO}")
    assert (code, shown) == (0, cannot_open_output(runner, out)), ("the new file not looked at as it is created", shown)
    assert read(out) == old and listing(work) == ["tone._xsnd", "tone.wav"], listing(work)

    # Nothing stood at the output, yet the look fails otherwise than with "not found": nothing may
    # be put in place.
    os.remove(out)
    _, _, calls = logged_run(runner, folder, [wav_path])
    look = last_look(calls, out)
    os.remove(out)
    code, shown, _ = logged_run(runner, folder, [wav_path], fail=f"lstat:{look}:{errno.EIO}")
    assert code == 0 and shown.startswith(b"Error: "), (code, shown)
    assert listing(work) == ["tone.wav"], listing(work)


@case
def failed_file_allocation_and_read_error_on_the_magic_have_their_own_lines(runner, folder):
    # Catches: a FILE that could not be allocated (fdopen: ENOMEM) reported as a file that cannot
    # be opened, for the input or for the temporary output (and so its create), and so the resolved path of a link at
    # the output path (its open: ENOMEM); a read error on the first four bytes of a long enough
    # file reported as a file of neither kind.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    short = os.path.join(work, "three.wav")
    write(short, b"RIF")
    four = os.path.join(work, "four.wav")
    write(four, b"RIFF")
    # A second input whose output is a link to the first one's output.
    linked = os.path.join(work, "linked.wav")
    write(linked, wav)
    os.symlink("tone._xsnd", os.path.join(work, "linked._xsnd"))
    old = b"older output"
    _, _, calls = logged_run(runner, folder, [wav_path])
    opened = [argument for name, _, argument in calls if name == "fdopen"]
    assert len(opened) == 2, f"expected the input's and the temporary file's FILE: {calls}"
    out_of_memory = base.out_of_memory_output(wav_path)
    _, _, calls = logged_run(runner, folder, [linked])
    target_opens = [n for name, n, argument in calls if name == "open" and argument == out]
    assert len(target_opens) == 1, f"expected one open of the link's target: {calls}"
    rows = [
        ("the input's FILE", wav_path, f"fdopen:1:{errno.ENOMEM}", out_of_memory),
        ("the temporary file's FILE", wav_path, f"fdopen:2:{errno.ENOMEM}", out_of_memory),
        ("the temporary file, created", wav_path, f"create:1:{errno.ENOMEM}", out_of_memory),
        ("the link's target, opened to be examined", linked, f"open:{target_opens[0]}:{errno.ENOMEM}",
         base.out_of_memory_output(linked)),
        ("every read of the input: EIO", wav_path, f"pread:1+:{errno.EIO}",
         base.error_output('Cannot read the file "' + wav_path + '".')),
        ("a file of three bytes whose reads fail", short, f"pread:1+:{errno.EIO}", base.error_output(base.NEITHER)),
        ("a file of four bytes whose reads fail", four, f"pread:1+:{errno.EIO}",
         base.error_output('Cannot read the file "' + four + '".')),
    ]
    for where, source, fail, expected in rows:
        write(out, old)
        code, shown, _ = logged_run(runner, folder, [source], fail=fail)
        assert (code, shown) == (0, expected), (where, code, shown)
        assert read(out) == old, f"{where}: the old output changed"
        assert listing(work) == ["four.wav", "linked._xsnd", "linked.wav", "three.wav", "tone._xsnd", "tone.wav"], \
            (where, listing(work))
        assert read(wav_path) == wav


@case
def relative_path_with_a_folder_converts_and_a_failed_commit_leaves_no_temporary_file(runner, folder):
    # Catches a step in the held folder given the path as passed instead of the name in that
    # folder: "work/tone._xsnd.xsndconv-....tmp" read from the folder "work" is "work/work/...",
    # so the rename finds nothing and the output is never made, and the removal after a failed
    # commit misses the temporary file without a word. An absolute path or a bare name hides this.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(30000)
    work, _, _ = tone_in_work(folder, wav)
    write(os.path.join(work, "hit.bin"), base.xsnd_by_hand(payload=wav))
    old = b"older output"
    directions = [("wrap", "work/tone.wav", "work/tone._xsnd"), ("unwrap", "work/hit.bin", "work/hit.wav")]
    rows = [(None, f"rename:1:{errno.EIO}"), (None, None), (old, None), (old, f"rename:1:{errno.EIO}"),
            (old, f"fsync:1:{errno.EIO}")]
    for direction, source, out in directions:
        for before, fail in rows:
            where = f"{direction}, {'an older' if before else 'no'} output, failing {fail}"
            path = os.path.join(folder, out)
            if before is not None:
                write(path, before)
            elif os.path.exists(path):
                os.remove(path)
            code, shown, _ = logged_run(runner, folder, [source], fail=fail, cwd=folder)
            if fail is None:
                assert (code, shown) == (0, b""), (where, code, shown)
                if direction == "wrap":
                    base.check_wrapped(read(path), wav, 3750)
                else:
                    assert read(path) == wav, f"{where}: the output is not the payload"
            else:
                # A new output that could not take its name could not be created there.
                message = cannot_write(runner, out) if before is not None else cannot_open_output(runner, out)
                assert (code, shown) == (0, message), (where, code, shown)
                if before is not None:
                    assert read(path) == before, f"{where}: the old output changed"
                else:
                    assert not os.path.exists(path), f"{where}: an output appeared"
            assert temporaries(work) == [] and temporaries(folder) == [], (where, listing(work))
    assert listing(work) == ["hit.bin", "hit.wav", "tone._xsnd", "tone.wav"], listing(work)


SAME_FILE_UNKNOWN = 'Cannot check whether the output file "{}" is the input file itself.'


@case
def failed_look_at_the_input_or_its_output_name_refuses_the_run(runner, folder):
    # Catches a same-file check that takes any failed look for "another file": one failed stat (EIO
    # or ESTALE on a network or FUSE file system) and a RIFF file named a._xsnd is replaced by its
    # wrapped form, a sound resource file named a.wav by its payload. The open input's identity
    # (fstat of its descriptor) and the look at the output's name may each fail.
    if shim_missing(runner):
        return shim_missing(runner)
    work = os.path.join(folder, "work")
    os.mkdir(work)
    wav = patterned_wave(20000)
    inputs = [("a._xsnd", wav), ("a.wav", base.xsnd_by_hand(payload=wav))]
    for name, content in inputs:
        path = os.path.join(work, name)
        write(path, content)
        # Where the check looks: the first stat of the output's name, after the input's fstat.
        code, shown, calls = logged_run(runner, folder, [path])
        assert code == 0, (name, code, shown)
        looks = [i for i, (call, _, argument) in enumerate(calls) if call == "stat" and argument == path]
        assert looks, (name, calls)
        before = [calls[i] for i in range(looks[0]) if calls[i][0] == "fstat"]
        assert before, f"{name}: no fstat of the open input before the look: {calls[:looks[0] + 1]}"
        rows = [(f"stat:{calls[looks[0]][1]}:{error}", f"the look at the output's name: {errno.errorcode[error]}")
                for error in (errno.EIO, errno.ESTALE, errno.EACCES)]
        rows.append((f"fstat:{before[-1][1]}:{errno.EIO}", "the open input's own identity: EIO"))
        # The output's folder (here the input's own), opened for the look and held from then on:
        # where it cannot be opened, whether the output is the input is unknown, which is no
        # refusal of the output.
        folder_opens = [n for call, n, argument in calls if call == "open" and argument == work]
        assert folder_opens, (name, calls)
        rows.append((f"open:{folder_opens[0]}:{errno.EIO}", "the output's folder: EIO"))
        for fail, where in rows:
            write(path, content)
            code, shown, _ = logged_run(runner, folder, [path], fail=fail)
            assert (code, shown) == (0, base.error_output(SAME_FILE_UNKNOWN.format(path))), (name, where, code, shown)
            assert read(path) == content, f"{name}, {where}: the input was replaced"
            assert listing(work) == [name], (name, where, listing(work))
        os.remove(path)


# Links that Linux follows on one path; the next one fails it (ELOOP).
MOST_LINKS = 40


@case
def paths_through_forty_links_convert_and_through_forty_one_are_refused(runner, folder):
    # Catches an off-by-one in the tool's own walk along the output path's links (it follows them
    # itself, to apply the rule against planted links to each): Linux follows 40 links on one path
    # and fails at the 41st, and so must the tool, in a chain at the output's name as in one
    # that leads to its folder (which the input's path passes through as well).
    if runner.windows:
        return NATIVE_ONLY
    wav = patterned_wave(20000)
    old = b"older output"
    for count in (MOST_LINKS, MOST_LINKS + 1):
        # tone._xsnd -> l1 -> ... -> real._xsnd
        at_name = os.path.join(folder, f"at the name {count}")
        os.mkdir(at_name)
        write(os.path.join(at_name, "tone.wav"), wav)
        write(os.path.join(at_name, "real._xsnd"), old)
        chain = ["tone._xsnd"] + [f"l{i}" for i in range(1, count)] + ["real._xsnd"]
        for link, target in zip(chain, chain[1:]):
            os.symlink(target, os.path.join(at_name, link))
        source = os.path.join(at_name, "tone.wav")
        expected = b"" if count == MOST_LINKS else \
            base.error_output(SAME_FILE_UNKNOWN.format(os.path.join(at_name, "tone._xsnd")))
        expect_run(runner, [source], expected)
        if count == MOST_LINKS:
            base.check_wrapped(read(os.path.join(at_name, "real._xsnd")), wav, 2500)
        else:
            assert read(os.path.join(at_name, "real._xsnd")) == old, f"{count} links at the name: replaced"
        assert os.path.islink(os.path.join(at_name, "tone._xsnd")) and temporaries(at_name) == [], count

        # f1 -> f2 -> ... -> real, a folder
        to_folder = os.path.join(folder, f"to the folder {count}")
        real = os.path.join(to_folder, "real")
        os.makedirs(real)
        write(os.path.join(real, "tone.wav"), wav)
        chain = [f"f{i}" for i in range(1, count + 1)] + ["real"]
        for link, target in zip(chain, chain[1:]):
            os.symlink(target, os.path.join(to_folder, link))
        source = os.path.join(to_folder, "f1", "tone.wav")
        expect_run(runner, [source], b"" if count == MOST_LINKS else
                   base.error_output('Cannot open the file "' + source + '".'))
        if count == MOST_LINKS:
            base.check_wrapped(read(os.path.join(real, "tone._xsnd")), wav, 2500)
        assert listing(real) == (["tone._xsnd", "tone.wav"] if count == MOST_LINKS else ["tone.wav"]), \
            (count, listing(real))


@case
def temporary_file_that_cannot_be_removed_is_named(runner, folder):
    # Catches a leftover nobody is told about: the write fails (here at a file-size limit), and so
    # does the removal of the temporary file (as on a file system gone read-only after an I/O
    # error). The one error line says so and names the file.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(400 * 1024)
    work, wav_path, out = tone_in_work(folder, wav)
    limit = FILE_SIZE_LIMIT_100K
    for old in (b"older output", None):
        if old is not None:
            write(out, old)
        code, shown, calls = logged_run(runner, folder, [wav_path], fail=f"unlink:1:{errno.EROFS}", wrapper=limit)
        left = temporaries(work)
        assert len(left) == 1, (old, left, calls)
        leftover = os.path.join(work, left[0])
        assert ("unlink", 1, leftover) in calls, (old, calls)
        message = 'Cannot write the file "' + out + '". Its temporary file "' + leftover + '" could not be removed.'
        assert (code, shown) == (0, base.error_output(message)), (old, code, shown)
        assert read(wav_path) == wav
        os.remove(leftover)
        if old is not None:
            assert read(out) == old
            os.remove(out)
        assert listing(work) == ["tone.wav"], (old, listing(work))

    # Memory running out once the temporary file exists (its FILE cannot be had), with the removal
    # failing too: the out-of-memory line, not another one, and the leftover named after it.
    write(out, b"older output")
    code, shown, calls = logged_run(runner, folder, [wav_path], fail=f"fdopen:2:{errno.ENOMEM},unlink:1:{errno.EROFS}")
    left = temporaries(work)
    assert len(left) == 1, (left, calls)
    leftover = os.path.join(work, left[0])
    message = base.error_output('There is not enough memory to convert the file "' + wav_path + '". Its temporary file "'
                                + leftover + '" could not be removed.')
    assert (code, shown) == (0, message), (code, shown)
    assert read(out) == b"older output" and read(wav_path) == wav
    os.remove(leftover)

    # The output a link into another folder: the temporary file lies beside the link's target,
    # and the line names it there, by a path that reaches it.
    other = os.path.join(folder, "other")
    os.mkdir(other)
    write(os.path.join(other, "real.bin"), b"older output")
    os.remove(out)
    os.symlink("../other/real.bin", out)
    code, shown, calls = logged_run(runner, folder, [wav_path], fail=f"unlink:1:{errno.EROFS}", wrapper=limit)
    left = temporaries(other)
    assert len(left) == 1 and temporaries(work) == [], (left, temporaries(work), calls)
    leftover = os.path.join(other, left[0])
    message = 'Cannot write the file "' + out + '". Its temporary file "' + leftover + '" could not be removed.'
    assert (code, shown) == (0, base.error_output(message)), (code, shown)
    assert read(os.path.join(other, "real.bin")) == b"older output" and os.path.islink(out)


@case
def output_whose_group_cannot_be_given_opens_nothing_to_the_users_group(runner, folder):
    # Catches access widened to another group: a user replacing a 0640 output of a group that they
    # are not in (nobody:adm) must not get a new file whose group bits let their own group read
    # it, nor one that runs with their group (set-group-id). Where the user is in the replaced
    # file's group, the new file gets that group and keeps its bits.
    if runner.windows:
        return NATIVE_ONLY
    if os.geteuid() != 0:
        return "skip: needs root, to give the outputs to other users and groups"
    wrapper = as_unprivileged_user(runner, folder)
    if base.is_skip(wrapper):
        return wrapper
    nobody = pwd.getpwnam("nobody")
    try:
        other_group = grp.getgrnam("adm").gr_gid
    except KeyError:
        return base.SetUpSkip("skip: this machine has no group adm")
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    os.chmod(work, 0o777)
    os.chmod(wav_path, 0o644)
    rows = [
        ("nobody:adm 0640", nobody.pw_uid, other_group, 0o640, 0o600, nobody.pw_gid),
        ("nobody:adm 02674", nobody.pw_uid, other_group, 0o2674, 0o644, nobody.pw_gid),
        ("nobody:adm 0666", nobody.pw_uid, other_group, 0o666, 0o666, nobody.pw_gid),
        ("root:nogroup 0664, the user's own group", 0, nobody.pw_gid, 0o664, 0o664, nobody.pw_gid),
        # A program that ran as root must not come to run as the user: neither set-id bit stays.
        ("root:adm 06777, set-user-id and set-group-id", 0, other_group, 0o6777, 0o777, nobody.pw_gid),
        ("root:nogroup 04775, set-user-id in the user's own group", 0, nobody.pw_gid, 0o4775, 0o775, nobody.pw_gid),
        ("root:nogroup 02775, set-group-id in the user's own group", 0, nobody.pw_gid, 0o2775, 0o775, nobody.pw_gid),
    ]
    for where, uid, gid, old_mode, new_mode, new_gid in rows:
        write(out, b"older output")
        os.chown(out, uid, gid)
        os.chmod(out, old_mode)
        code, shown = runner.run([wav_path], wrapper=wrapper)
        assert (code, shown) == (0, b""), (where, code, shown)
        base.check_wrapped(read(out), wav, 2500)
        status = os.stat(out)
        assert (status.st_uid, status.st_gid) == (nobody.pw_uid, new_gid), (where, status.st_uid, status.st_gid)
        assert mode(out) == new_mode, f"{where}: mode {mode(out):o}, expected {new_mode:o}"
        assert listing(work) == ["tone._xsnd", "tone.wav"], (where, listing(work))
        os.remove(out)


ACCESS_ACL = "system.posix_acl_access"


def reads_as(setpriv, uid, gid, path):
    """Whether the user `uid`, with `gid` as its only group, may read `path`."""
    return subprocess.run([setpriv, f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "cat", path],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@case
def access_rules_of_a_replaced_file_are_carried_over(runner, folder):
    # Catches an ACL lost with the file it was on: a 0640 output that grants one named user and
    # denies its group replaced by a file with plain bits, whose group bits (the ACL's mask) then
    # let the group read it while the named user no longer can; and an ACL that could not be read
    # or given taken for none (the old file must stay).
    if runner.windows:
        return NATIVE_ONLY
    if os.geteuid() != 0:
        return "skip: needs root, to read the output as other users"
    setfacl, setpriv = shutil.which("setfacl"), shutil.which("setpriv")
    if setfacl is None or setpriv is None:
        return base.SetUpSkip("skip: setfacl (acl) or setpriv (util-linux) is not installed")
    named, named_group, member, group = 4711, 4712, 4713, 4714
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    for path in (folder, work):
        os.chmod(path, 0o755)
    old = b"older output"

    def reset():
        write(out, old)
        os.chown(out, 0, group)
        os.chmod(out, 0o640)
        return subprocess.run([setfacl, "-m", f"u:{named}:r,g::-,m::r", out], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def readers():
        """Whether the named user, then a member of the file's group, may read the output."""
        return tuple(reads_as(setpriv, uid, gid, out) for uid, gid in ((named, named_group), (member, group)))

    if not reset():
        return "skip: the temporary folder's file system keeps no ACLs"
    acl = os.getxattr(out, ACCESS_ACL)
    assert readers() == (True, False), readers()
    code, shown = runner.run([wav_path])
    assert (code, shown) == (0, b""), (code, shown)
    base.check_wrapped(read(out), wav, 2500)
    assert readers() == (True, False), f"after the run: {readers()}, expected the named user only"
    assert os.getxattr(out, ACCESS_ACL) == acl and mode(out) == 0o640, (os.getxattr(out, ACCESS_ACL), mode(out))
    assert listing(work) == ["tone._xsnd", "tone.wav"], listing(work)

    # Replaced by a user who cannot give the new file the old one's group: its own group gets no
    # more through the ACL than others have, as through the bits; the named user keeps its right.
    wrapper = as_unprivileged_user(runner, folder)
    if not base.is_skip(wrapper):
        nobody = pwd.getpwnam("nobody")
        os.chmod(work, 0o777)
        os.chmod(wav_path, 0o644)
        write(out, old)
        os.chown(out, 0, group)
        os.chmod(out, 0o662)
        subprocess.run([setfacl, "-m", f"u:{named}:r,g::rw,m::rw", out], check=True)
        code, shown = runner.run([wav_path], wrapper=wrapper)
        assert (code, shown) == (0, b""), (code, shown)
        base.check_wrapped(read(out), wav, 2500)
        assert os.stat(out).st_gid == nobody.pw_gid, os.stat(out).st_gid
        can_read = [reads_as(setpriv, uid, gid, out) for uid, gid in ((named, named_group), (member, nobody.pw_gid))]
        assert can_read == [True, False], f"as the user nobody: {can_read}, expected the named user only"
        os.remove(out)
        os.chmod(work, 0o755)

    # An ACL of a size that no small fixed buffer holds: about 130 named users.
    write(out, old)
    subprocess.run([setfacl, "-m", ",".join(f"u:{10000 + n}:r" for n in range(130)), out], check=True)
    large = os.getxattr(out, ACCESS_ACL)
    code, shown = runner.run([wav_path])
    assert (code, shown) == (0, b""), ("130 named users", code, shown)
    base.check_wrapped(read(out), wav, 2500)
    assert os.getxattr(out, ACCESS_ACL) == large, "130 named users: the ACL changed"
    os.remove(out)

    if shim_missing(runner):
        return
    for fail in (f"getxattr:1:{errno.EIO}", f"fsetxattr:1:{errno.EIO}", f"fsetxattr:1:{errno.ENOSPC}"):
        reset()
        code, shown, _ = logged_run(runner, folder, [wav_path], fail=fail)
        assert (code, shown) == (0, cannot_write(runner, out)), (fail, code, shown)
        assert read(out) == old and os.getxattr(out, ACCESS_ACL) == acl, f"{fail}: the old output changed"
        assert listing(work) == ["tone._xsnd", "tone.wav"], (fail, listing(work))


@case
def output_link_that_is_not_found_for_a_moment_stays_a_link(runner, folder):
    # Catches a link at the output path taken for a plain name when one look at it says "not
    # found" for a moment (a network file system): the rename then replaces the link itself with a
    # regular file. Each look at the output's name fails once in turn.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    target = os.path.join(work, "real._xsnd")
    old = b"older output"
    write(target, old)
    os.symlink("real._xsnd", out)
    _, _, calls = logged_run(runner, folder, [wav_path])
    looks = [n for name, n, argument in calls if name == "lstat" and argument == out]
    assert looks, calls
    for n in looks:
        write(target, old)
        code, shown, _ = logged_run(runner, folder, [wav_path], fail=f"lstat:{n}:{errno.ENOENT}")
        where = f"lstat {n} of the output link: not found"
        assert code == 0 and shown in (b"", cannot_open_output(runner, out), cannot_write(runner, out)), (where, shown)
        assert os.path.islink(out) and os.readlink(out) == "real._xsnd", f"{where}: the link was replaced"
        if shown == b"":
            base.check_wrapped(read(target), wav, 2500)
        else:
            assert read(target) == old, where
        assert listing(work) == ["real._xsnd", "tone._xsnd", "tone.wav"], (where, listing(work))


@case
def folder_default_acl_gives_a_new_output_what_a_plain_create_gives(runner, folder):
    # Catches access widened by a folder's default ACL: in a folder set up to keep others out
    # (other::---) and to let one named user read, a new output must get exactly the ACL and
    # bits that `touch` gets there, whatever the umask (which a default ACL overrides); and a
    # replaced file that had no ACL must not come to carry the inherited one (the named user
    # could then read what the old file refused).
    if runner.windows:
        return NATIVE_ONLY
    if os.geteuid() != 0:
        return "skip: needs root, to read the output as another user"
    setfacl, setpriv = shutil.which("setfacl"), shutil.which("setpriv")
    if setfacl is None or setpriv is None:
        return base.SetUpSkip("skip: setfacl (acl) or setpriv (util-linux) is not installed")
    named = 4711
    shared = os.path.join(folder, "shared")
    os.mkdir(shared, 0o755)
    os.chmod(folder, 0o755)
    if subprocess.run([setfacl, "-d", "-m", f"u::rwx,g::r-x,o::---,u:{named}:r--", shared],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return "skip: the temporary folder's file system keeps no ACLs"
    wav = patterned_wave(20000)
    wav_path, out = os.path.join(shared, "tone.wav"), os.path.join(shared, "tone._xsnd")
    write(wav_path, wav)

    def access(path):
        try:
            acl = os.getxattr(path, ACCESS_ACL)
        except OSError:
            acl = None
        return acl, mode(path)

    def named_user_reads(path):
        return reads_as(setpriv, named, named, path)

    for mask in (0o022, 0o077):
        where = f"a new output under umask {mask:03o}"
        reference = os.path.join(shared, "touched")
        subprocess.run(umask_wrapper(mask) + ["touch", reference], check=True)
        code, shown = runner.run([wav_path], wrapper=umask_wrapper(mask))
        assert (code, shown) == (0, b""), (where, code, shown)
        base.check_wrapped(read(out), wav, 2500)
        assert access(out) == access(reference), f"{where}: {access(out)}, touch gives {access(reference)}"
        assert named_user_reads(out), f"{where}: the folder's named user cannot read it"
        os.remove(out)
        os.remove(reference)

    write(out, b"older output")
    subprocess.run([setfacl, "-b", out], check=True)
    os.chmod(out, 0o640)
    assert not named_user_reads(out)
    code, shown = runner.run([wav_path])
    assert (code, shown) == (0, b""), ("a replaced file without an ACL", code, shown)
    base.check_wrapped(read(out), wav, 2500)
    assert access(out) == (None, 0o640), f"a replaced file without an ACL: {access(out)}"
    assert not named_user_reads(out), "a replaced file without an ACL: the named user reads the new one"
    assert listing(shared) == ["tone._xsnd", "tone.wav"], listing(shared)


@case
def new_output_where_the_no_replace_rename_is_not_supported_takes_a_link_or_a_plain_rename(runner, folder):
    # Where the rename cannot promise not to replace (FUSE drivers answer EINVAL, old kernels
    # ENOSYS) the output takes a second name, which cannot replace anything, and its temporary
    # name goes; where the file system has no hard links either (EPERM on exFAT and FAT), a plain
    # rename is left.
    # Catches: a new output refused there (no new output could ever be written), a plain rename
    # where a link would have been safe, and any other failure taken for such a file system.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    rows = (  # (rename's error, link's error, converts, renames, links)
        (errno.EINVAL, None, True, 1, 1),
        (errno.ENOSYS, None, True, 1, 1),
        (errno.EINVAL, errno.EPERM, True, 2, 1),
        (errno.EINVAL, errno.EOPNOTSUPP, True, 2, 1),
        (errno.EINVAL, errno.EACCES, False, 1, 1),
        (errno.EACCES, None, False, 1, 0),
    )
    for rename_error, link_error, converts, rename_count, link_count in rows:
        where = f"rename {errno.errorcode[rename_error]}, link {errno.errorcode.get(link_error, 'works')}"
        if os.path.exists(out):
            os.remove(out)
        fail = f"rename:1:{rename_error}" + (f",link:1:{link_error}" if link_error else "")
        code, shown, calls = logged_run(runner, folder, [wav_path], fail=fail)
        renames = [argument for name, _, argument in calls if name == "rename"]
        links = [argument for name, _, argument in calls if name == "link"]
        assert (len(renames), len(links)) == (rename_count, link_count), (where, renames, links)
        if converts:
            assert (code, shown) == (0, b""), (where, code, shown)
            base.check_wrapped(read(out), wav, 2500)
        else:
            assert (code, shown) == (0, cannot_open_output(runner, out)), (where, code, shown)
            assert not os.path.exists(out), where
        assert listing(work) == (["tone._xsnd", "tone.wav"] if converts else ["tone.wav"]), (where, listing(work))


@case
def file_created_at_a_new_outputs_name_just_before_the_rename_is_kept(runner, folder):
    # Another program creates a file at the name between the last look and the rename itself, or
    # where the no-replace rename is not supported, the link that takes its place.
    # Catches: a new output moved with a rename that replaces whatever stands there.
    if shim_missing(runner):
        return shim_missing(runner)
    from e2e_signal_cases import start, wait_until_held
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    for hold, fail in (("rename:1", None), ("link:1", f"rename:1:{errno.EINVAL}")):
        if os.path.exists(out):
            os.remove(out)
        process = start(runner, [wav_path], hold=hold, fail=fail)
        wait_until_held(process, hold)
        write(out, b"created by another program")
        os.kill(process.pid, signal.SIGCONT)
        shown, err = base.communicate(process, 60, hold)
        assert (shown, err) == (cannot_write(runner, out), b""), (hold, shown, err)
        assert read(out) == b"created by another program", hold
        assert listing(work) == ["tone._xsnd", "tone.wav"], (hold, listing(work))


# Runs the tool in a mount namespace of its own where /proc is an empty folder, as in a chroot
# that has none.
SANITIZERS_NEED_PROC = "skip: the sanitizers' runtime reads /proc as the program starts"
WITHOUT_PROC = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs none /proc && exec "$@"', "sh"]


def acl_without_proc_missing(runner):
    """The skip of a case that runs the tool with the shim and without /proc, and reads ACLs with
    setfacl and getfacl; None when it can run."""
    if shim_missing(runner):
        return shim_missing(runner)
    if runner.sanitized:
        return SANITIZERS_NEED_PROC
    if shutil.which("setfacl") is None or shutil.which("getfacl") is None:
        return base.SetUpSkip("skip: setfacl and getfacl (acl) are not installed")
    if subprocess.run(WITHOUT_PROC + ["true"], capture_output=True).returncode != 0:
        return base.SetUpSkip("skip: cannot hide /proc here")
    return None


@case
def output_link_into_another_folder_is_replaced_without_proc(runner, folder):
    # The temporary file lies beside the link's target, whose folder's path the tool reads from
    # /proc/self/fd; without /proc it asks the held folder itself.
    # Catches: no way to name the target's folder without /proc (every output through a link
    # refused in a chroot).
    if runner.windows:
        return NATIVE_ONLY
    if runner.sanitized:
        return SANITIZERS_NEED_PROC
    probe = subprocess.run(WITHOUT_PROC + ["true"], capture_output=True)
    if probe.returncode != 0:
        return base.SetUpSkip(f"skip: cannot hide /proc here: {probe.stderr.decode(errors='replace').strip()}")
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    other = os.path.join(folder, "other")
    os.mkdir(other)
    real = os.path.join(other, "real.bin")
    write(real, b"older output")
    os.symlink("../other/real.bin", out)
    code, shown = runner.run([wav_path], wrapper=WITHOUT_PROC)
    assert (code, shown) == (0, b""), (code, shown)
    base.check_wrapped(read(real), wav, 2500)
    assert os.path.islink(out) and listing(other) == ["real.bin"], listing(other)


@case
def input_and_output_of_one_inode_number_on_two_file_systems_are_two_files(runner, folder):
    # Two fresh tmpfs mounts number their files alike: the input (the first file of one) and the
    # link's target at the output name (the first file of the other) share an inode number.
    # Catches: a file's identity taken from its inode number alone, not its device too (the
    # output refused as the input itself, or as the input at the commit).
    if runner.windows:
        return NATIVE_ONLY
    points = [os.path.join(folder, name) for name in ("one", "two")]
    mounted = []
    try:
        for point in points:
            os.mkdir(point)
            result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", point],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                return base.SetUpSkip("skip: cannot mount a tmpfs here: " + result.stdout.decode(errors="replace").strip())
            mounted.append(point)
        wav = patterned_wave(20000)
        wav_path = os.path.join(points[0], "tone.wav")
        write(wav_path, wav)
        real = os.path.join(points[1], "real.bin")
        write(real, b"older output")
        if os.stat(wav_path).st_ino != os.stat(real).st_ino:
            return "skip: this kernel's tmpfs mounts do not number their files alike"
        out = os.path.join(points[0], "tone._xsnd")
        os.symlink(real, out)
        code, shown = runner.run([wav_path])
        assert (code, shown) == (0, b""), (code, shown)
        base.check_wrapped(read(real), wav, 2500)
        assert read(wav_path) == wav and os.path.islink(out)
    finally:
        for point in mounted:
            subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@case
def without_proc_the_acl_is_read_only_from_the_examined_file(runner, folder):
    # Without /proc the replaced file's ACL is read from the file opened again by its name, which
    # must still be the file that the examination holds. Here another file, with an ACL of its
    # own, takes the name while the tool gives the new file its owner.
    # Catches: the reopened file not checked to be the held one (the other file's ACL, which
    # opens it to user 4321, then given to the new file before the commit refuses the swap).
    if acl_without_proc_missing(runner):
        return acl_without_proc_missing(runner)
    setfacl, getfacl = shutil.which("setfacl"), shutil.which("getfacl")
    from e2e_signal_cases import wait_until_held
    wav = patterned_wave(20000)
    work, wav_path, out = tone_in_work(folder, wav)
    write(out, b"older output")
    other = os.path.join(work, "other.bin")
    write(other, b"another program's file")
    subprocess.run([setfacl, "-m", "u:4321:rw", other], check=True)
    # The shim goes into the tool alone, not into the commands that hide /proc.
    wrapper = WITHOUT_PROC[:-2] + ['mount -t tmpfs none /proc && LD_PRELOAD="$XSNDCONV_SHIM" exec "$@"', "sh"]
    extra = {"XSNDCONV_SHIM": runner.shim, "XSNDCONV_SHIM_HOLD": "fchown:1,fsync:1"}
    process = runner.popen(runner.command([wav_path], wrapper=wrapper), env=runner.env(extra),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_until_held(process, "giving the owner")
    os.rename(other, out)
    os.kill(process.pid, signal.SIGCONT)
    lent = []
    pid, status = 0, 0
    while pid == 0:
        pid, status = os.waitpid(process.pid, os.WUNTRACED | os.WNOHANG)
        if pid == 0:
            time.sleep(0.005)
    if os.WIFSTOPPED(status):  # held at the flush: the new file has been given its ACL
        for name in temporaries(work):
            shown = subprocess.run([getfacl, "-cn", os.path.join(work, name)], capture_output=True, text=True).stdout
            if "user:4321:" in shown:
                lent.append(name)
        os.kill(process.pid, signal.SIGCONT)
        pid, status = os.waitpid(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    shown = process.stdout.read()
    assert not lent, f"the other file's ACL was given to {lent}"
    assert shown == cannot_write(runner, out), shown
    assert read(out) == b"another program's file"
    assert temporaries(work) == [], temporaries(work)


@case
def a_users_conversions_without_proc_convert(runner, folder):
    # In a chroot without /proc the replaced file's ACL and the folder's default ACL are read
    # from the objects that the tool holds, opened again by name: a write-only old output (0200)
    # cannot be opened for reading by the user who converts there, and a drop folder (0333) not
    # at all (its default ACL is read while it is the working folder).
    # Catches: those conversions refused without /proc, where with /proc they convert; a drop
    # folder's default ACL not read (the new output without it), and a failed return from the
    # drop folder taken for a read that found no ACL (the run going on from another folder).
    if acl_without_proc_missing(runner):
        return acl_without_proc_missing(runner)
    if os.geteuid() != 0:
        return "skip: needs root, to run the tool as another user"
    setfacl, getfacl = shutil.which("setfacl"), shutil.which("getfacl")
    user = as_unprivileged_user(runner, folder)
    if base.is_skip(user):
        return user
    # The shim goes into the tool alone, not into the commands that hide /proc or change the user;
    # a copy beside the tool's, which the user can read wherever the build put the shim.
    shim = os.path.join(folder, "bin", os.path.basename(runner.shim))
    shutil.copy(runner.shim, shim)
    os.chmod(shim, 0o755)
    wrapper = WITHOUT_PROC + user[:-2] + [user[-2].replace("exec ", 'LD_PRELOAD="$XSNDCONV_SHIM" exec ', 1), user[-1]]
    nobody = pwd.getpwnam("nobody")
    wav = patterned_wave(3000)
    rows = (  # (what, the folder's mode, the old output's mode, a default ACL, fchdir failing)
        ("write-only old output", 0o755, 0o200, False, None),
        ("drop folder", 0o333, None, False, None),
        ("drop folder, old output", 0o333, 0o600, False, None),
        ("drop folder with a default ACL", 0o333, None, True, None),
        ("drop folder, the way back failing", 0o333, None, False, "fchdir:2:5"),
        ("drop folder with a default ACL, the way back failing", 0o333, None, True, "fchdir:2:5"),
    )
    for name, folder_mode, old_mode, default_acl, fail in rows:
        work = os.path.join(folder, name.replace(" ", "-").replace(",", ""))
        os.mkdir(work)
        os.chown(work, nobody.pw_uid, nobody.pw_gid)
        if default_acl:
            subprocess.run([setfacl, "-d", "-m", "u::rw,g::r,o::r,u:4321:rw", work], check=True)
        wav_path, out = os.path.join(work, "tone.wav"), os.path.join(work, "tone._xsnd")
        write(wav_path, wav)
        os.chmod(wav_path, 0o644)
        if old_mode is not None:
            write(out, b"older output")
            os.chown(out, nobody.pw_uid, nobody.pw_gid)
            os.chmod(out, old_mode)
        os.chmod(work, folder_mode)
        extra = {"XSNDCONV_SHIM": shim}
        if fail:
            extra["XSNDCONV_SHIM_FAIL"] = fail
        code, shown = runner.run([wav_path], wrapper=wrapper, extra_env=extra)
        os.chmod(work, 0o755)
        if fail:
            assert (code, shown) == (0, cannot_open_output(runner, out)), (name, code, shown)
            assert listing(work) == ["tone.wav"], (name, listing(work))
            continue
        assert (code, shown) == (0, b""), (name, code, shown)
        base.check_layout(read(out), len(wav), 375)
        assert mode(out) == (old_mode if old_mode is not None else 0o664 if default_acl else 0o644), (name, oct(mode(out)))
        acl = subprocess.run([getfacl, "-cn", out], capture_output=True, text=True).stdout
        assert ("user:4321:rw-" in acl) == default_acl, (name, acl)
        assert listing(work) == ["tone._xsnd", "tone.wav"], (name, listing(work))
