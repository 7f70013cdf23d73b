"""End-to-end cases: the step that puts a finished output in place, watched and failed.

A small library loaded into the tool (LD_PRELOAD, the runner's shim) logs the file calls of the
commit and makes a chosen one fail. The new file must be private (0600) while it is written and
take its final mode just before the rename: the replaced file's bits, or for a new output what a
plain create gives under the umask. A replaced file's data is flushed before the rename. Any
failure to look at the target, to set the mode or to flush keeps the old output.
Imported by e2e_cases after the replacement cases.
"""
import errno
import os
import stat

import e2e_cases as base
from e2e_cases import case, expect_run, listing, read, write
from e2e_replace_cases import NATIVE_ONLY, cannot_write, patterned_wave, temporaries

NO_SHIM = base.SetUpSkip("skip: needs the file-call shim (run_e2e.py --shim), which the native build makes")


def shim_missing(runner):
    """The skip of a case that loads the file-call shim into a native run, or None."""
    if runner.windows:
        return NATIVE_ONLY
    return None if runner.shim else NO_SHIM


def umask_wrapper(mask):
    return ["sh", "-c", f'umask {mask:03o} && exec "$@"', "sh"]


def logged_run(runner, folder, args, fail=None, wrapper=()):
    """Runs the tool with the shim; returns (exit code, output, the logged calls as
    (name, n, argument) tuples)."""
    log = os.path.join(folder, "calls.log")
    if os.path.exists(log):
        os.remove(log)
    extra = {"LD_PRELOAD": runner.shim, "XSNDCONV_SHIM_LOG": log}
    if runner.sanitized:
        extra["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    if fail:
        extra["XSNDCONV_SHIM_FAIL"] = fail
    code, out = runner.run(args, wrapper=wrapper, extra_env=extra)
    calls = []
    if os.path.exists(log):
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                name, n, argument = line.rstrip("\n").split(" ", 2)
                calls.append((name, int(n), argument))
        os.remove(log)
    return code, out, calls


def commit_calls(calls, target):
    """The calls from the commit's look at `target` (its last stat) on."""
    looks = [i for i, (name, _, argument) in enumerate(calls) if name == "stat" and argument == target]
    assert looks, f"no look at {target}: {calls}"
    return calls[looks[-1]:]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@case
def commit_sets_the_mode_last_and_flushes_a_replaced_file_before_the_rename(runner, folder):
    # Catches: the fsync before the rename dropped (a power cut could leave an empty file in the
    # old one's place); a temporary file readable by others while written; the mode mask 0777
    # (a replaced 02640 or 01640 output loses its set-id or sticky bit).
    if shim_missing(runner):
        return shim_missing(runner)
    work = os.path.join(folder, "work")
    os.mkdir(work)
    wav_path, out = os.path.join(work, "tone.wav"), os.path.join(work, "tone._xsnd")
    wav = patterned_wave(50000)
    write(wav_path, wav)
    rows = [(old_mode, None) for old_mode in (0o600, 0o755, 0o2640, 0o1640)] + [(None, 0o022), (None, 0o077)]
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
        final = old_mode if old_mode is not None else 0o666 & ~mask
        assert mode(out) == final, f"{where}: mode {mode(out):o}, expected {final:o}"
        steps = commit_calls(calls, out)
        names = [name for name, _, _ in steps]
        expected = ["stat", "fchown", "fchmod", "fsync", "rename"] if old_mode is not None else \
            ["stat", "fchmod", "rename"]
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
    # replaced by an unflushed file with the default mode), and a failed fchmod or fsync ignored.
    if shim_missing(runner):
        return shim_missing(runner)
    work = os.path.join(folder, "work")
    os.mkdir(work)
    wav_path, out = os.path.join(work, "tone.wav"), os.path.join(work, "tone._xsnd")
    wav = patterned_wave(30000)
    write(wav_path, wav)
    old = b"older private output"

    def reset():
        write(out, old)
        os.chmod(out, 0o600)

    reset()
    _, _, calls = logged_run(runner, folder, [wav_path])
    look = commit_calls(calls, out)[0][1]
    rows = [
        ("the look at the target: EIO", f"stat:{look}:{errno.EIO}", False),
        ("the look at the target: EACCES", f"stat:{look}:{errno.EACCES}", False),
        ("fchmod: EIO", f"fchmod:1:{errno.EIO}", False),
        ("fsync: EIO", f"fsync:1:{errno.EIO}", False),
        ("fsync: ENOSPC", f"fsync:1:{errno.ENOSPC}", False),
        ("fchown: EPERM, as for a user who may not give files away", f"fchown:1:{errno.EPERM}", True),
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

    # Nothing stood at the output, yet the look fails otherwise than with "not found": nothing may
    # be put in place.
    os.remove(out)
    _, _, calls = logged_run(runner, folder, [wav_path])
    look = commit_calls(calls, out)[0][1]
    os.remove(out)
    code, shown, _ = logged_run(runner, folder, [wav_path], fail=f"stat:{look}:{errno.EIO}")
    assert code == 0 and shown.startswith(b"Error: "), (code, shown)
    assert listing(work) == ["tone.wav"], listing(work)


@case
def failed_file_allocation_and_read_error_on_the_magic_have_their_own_lines(runner, folder):
    # Catches: a FILE that could not be allocated (fdopen: ENOMEM) reported as a file that cannot
    # be opened, for the input or for the temporary output, and so the resolved path of a link at
    # the output path (realpath: ENOMEM); a read error on the first four bytes of a long enough
    # file reported as a file of neither kind.
    if shim_missing(runner):
        return shim_missing(runner)
    work = os.path.join(folder, "work")
    os.mkdir(work)
    wav_path, out = os.path.join(work, "tone.wav"), os.path.join(work, "tone._xsnd")
    short = os.path.join(work, "three.wav")
    wav = patterned_wave(20000)
    write(wav_path, wav)
    write(short, b"RIF")
    # A second input whose output is a link to the first one's output.
    linked = os.path.join(work, "linked.wav")
    write(linked, wav)
    os.symlink("tone._xsnd", os.path.join(work, "linked._xsnd"))
    old = b"older output"
    _, _, calls = logged_run(runner, folder, [wav_path])
    opened = [argument for name, _, argument in calls if name == "fdopen"]
    assert len(opened) == 2, f"expected the input's and the temporary file's FILE: {calls}"
    out_of_memory = base.error_output('There is not enough memory to convert the file "' + wav_path + '".')
    rows = [
        ("the input's FILE", wav_path, f"fdopen:1:{errno.ENOMEM}", out_of_memory),
        ("the temporary file's FILE", wav_path, f"fdopen:2:{errno.ENOMEM}", out_of_memory),
        ("the link's resolved path", linked, f"realpath:1:{errno.ENOMEM}",
         base.error_output('There is not enough memory to convert the file "' + linked + '".')),
        ("every read of the input: EIO", wav_path, f"pread:1+:{errno.EIO}",
         base.error_output('Cannot read the file "' + wav_path + '".')),
        ("a file of three bytes whose reads fail", short, f"pread:1+:{errno.EIO}", base.error_output(base.NEITHER)),
    ]
    for where, source, fail, expected in rows:
        write(out, old)
        code, shown, _ = logged_run(runner, folder, [source], fail=fail)
        assert (code, shown) == (0, expected), (where, code, shown)
        assert read(out) == old, f"{where}: the old output changed"
        assert listing(work) == ["linked._xsnd", "linked.wav", "three.wav", "tone._xsnd", "tone.wav"], \
            (where, listing(work))
        assert read(wav_path) == wav
