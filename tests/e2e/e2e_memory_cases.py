"""End-to-end cases: memory running out anywhere in a run.

Under an address-space limit (ulimit -v) each allocation of a conversion fails in turn, from the
first string to the payload and the file layer's blocks. Every such run must end as a run whose
payload cannot be had: the out-of-memory message, the prompt, exit code 0, the old output kept
and no temporary file; never an abort without a word. The limits are found here by sweeping, as
they depend on the build and the C library. The file-call shim fails chosen mallocs and
reallocations, the C++ runtime's own among them: every one from the start, and the allocation of
the std::bad_alloc itself.
Imported by e2e_cases after the signal cases.
"""
import errno
import os
import subprocess

import e2e_cases as base
from e2e_cases import case, error_output, listing, read, write
from e2e_commit_cases import logged_run, shim_missing
from e2e_replace_cases import NATIVE_ONLY, patterned_wave, same_but_timestamp, temporaries, tone_in_work

PAYLOAD = 20 << 20
FINE_SPAN_KIB = 512  # swept closely at both ends: the first small allocations, the last large ones
LOADER_FAILED = 127  # the dynamic loader's status when it cannot map the program or set up its first thread
SANITIZED_UNLIMITED = "skip: the sanitizer runtime reserves terabytes of address space, which ulimit -v cannot limit"
SANITIZED_MALLOC = "skip: the sanitizer's allocator, linked into the tool, takes every allocation before the shim"
HEAP_CHUNK_BYTES = 32779  # a malloc of the string heap's: seven pages and the room to align them


def limited_run(runner, args, kib):
    """Runs the tool under an address-space limit of `kib` KiB; (exit code, output, errors)."""
    command = runner.command(args, wrapper=["sh", "-c", f'ulimit -v {kib} && exec "$@"', "sh"])
    process = runner.popen(command, env=runner.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    out, errors = base.communicate(process, 120, f"ulimit -v {kib}")
    return process.returncode, out, errors


def lowest(predicate, low, high):
    """The lowest limit in (low, high] for which `predicate` holds, given that it holds at `high`
    and not at `low` (bisection; the C library's placement may blur the edge by a page or two)."""
    while high - low > 4:
        middle = (low + high) // 2
        if predicate(middle):
            high = middle
        else:
            low = middle
    return high


def sweep(start, success):
    """The limits to try: closely spaced just above the start and just below success, a few
    across the large allocation in between."""
    bottom = range(start, min(start + FINE_SPAN_KIB, success), 16)
    top = range(max(success - FINE_SPAN_KIB, start), success, 32)
    middle = range(start + FINE_SPAN_KIB, success - FINE_SPAN_KIB, max(1, (success - start) // 8))
    return sorted(set(bottom) | set(middle) | set(top))


@case
def memory_running_out_anywhere_ends_with_the_message(runner, folder):
    # Catches: std::bad_alloc from the file layer's block, a string or an error record ending the
    # run by std::terminate (no message, no prompt, exit status 134), with the temporary file left.
    if runner.windows:
        return NATIVE_ONLY
    if runner.sanitized:
        return SANITIZED_UNLIMITED
    wav = patterned_wave(PAYLOAD, 9)
    usage = error_output(base.USAGE)
    # The lowest limit at which the tool runs at all: below it the loader or the start-up before
    # main fails, which no program can report.
    start = lowest(lambda kib: limited_run(runner, [], kib) == (0, usage, b""), 1024, 1 << 20)
    failed = 0
    for direction, name, content, output, old in (
            ("wrap", "big.wav", wav, "big._xsnd", b"older sound resource"),
            ("unwrap", "big.bin", base.xsnd_by_hand(payload=wav), "big.wav", b"older wave file")):
        work = os.path.join(folder, direction)
        os.mkdir(work)
        source, out = os.path.join(work, name), os.path.join(work, output)
        write(source, content)
        message = base.out_of_memory_output(source)

        def converts(kib):
            write(out, old)
            return limited_run(runner, [source], kib) == (0, b"", b"")

        success = lowest(converts, start, 1 << 20)
        new = read(out)
        for kib in sweep(start, success):
            write(out, old)
            code, shown, errors = limited_run(runner, [source], kib)
            where = f"{direction} under ulimit -v {kib} (runs from {start}, converts from {success})"
            assert code == 0 and errors == b"", f"{where}: exit status {code}, standard error {errors[:600]!r}"
            if shown == b"":
                assert same_but_timestamp(read(out), new), f"{where}: a damaged output"
            else:
                failed += 1
                assert shown == message, f"{where}: output {shown[:300]!r}"
                assert read(out) == old, f"{where}: the old output changed"
            assert listing(work) == sorted([name, output]), f"{where}: {listing(work)}"
        assert read(source) == content, f"{direction}: the input changed"
    assert failed > 0, "no limit made a run fail"


@case
def memory_running_out_before_main_ends_with_the_message(runner, folder):
    # Catches: an allocation before main (as the string heap's first chunk once was) failing
    # where no handler of the tool's runs yet and the C++ runtime has no room left for the
    # exception: "terminate called without an active exception", exit status 134, no message, no
    # prompt.
    if runner.windows:
        return NATIVE_ONLY
    if runner.sanitized:
        return SANITIZED_UNLIMITED
    source = os.path.join(folder, "tone.wav")
    wav = patterned_wave(4000, 3)
    write(source, wav)
    usage = error_output(base.USAGE)
    message = base.out_of_memory_output(source)
    # Below this limit the loader fails before the program's first instruction; from it on every
    # run ends as the program's own: the usage, or memory running out, with the prompt.
    loads = lowest(lambda kib: limited_run(runner, [], kib)[0] != LOADER_FAILED, 1024, 1 << 20)
    ran_out = 0
    for kib in range(loads, loads + FINE_SPAN_KIB, 4):
        where = f"under ulimit -v {kib} (the loader fails below {loads})"
        result = limited_run(runner, [], kib)
        assert result == (0, usage, b""), f"{where}, no argument: {result[0]}, {result[1][:300]!r}, {result[2][:300]!r}"
        code, shown, errors = limited_run(runner, [source], kib)
        assert code == 0 and errors == b"", f"{where}: exit status {code}, standard error {errors[:600]!r}"
        assert shown in (b"", message), f"{where}: output {shown[:300]!r}"
        ran_out += shown == message
        output = os.path.join(folder, "tone._xsnd")
        assert listing(folder) == sorted(["tone.wav"] + (["tone._xsnd"] if shown == b"" else [])), \
            (where, listing(folder))
        if shown == b"":
            os.remove(output)
    assert ran_out > 0, f"no limit from {loads} KiB on made a run fail"
    assert read(source) == wav


@case
def memory_failing_from_the_start_ends_with_the_message(runner, folder):
    # Catches: an allocation before main that needs an exception to report its failure: the string
    # heap's first chunk, once asked for by an initialiser of its own, raised std::bad_alloc where
    # no handler of the tool's runs yet and where a C++ runtime linked into the program (the
    # released Linux build) has not yet set up its reserve for exceptions, which it takes from
    # malloc in an initialiser that runs after the program's: "terminate called without an
    # active exception", exit status 134, no message, no prompt. The shim fails every malloc
    # from the n-th on, the runtime's included, as it is the C library's malloc in either build.
    if shim_missing(runner):
        return shim_missing(runner)
    if runner.sanitized:
        return SANITIZED_MALLOC
    wav = patterned_wave(4000, 3)
    work, wav_path, _ = tone_in_work(folder, wav)
    for why, first in (("every allocation failing from the first on", 1),
                       ("every allocation failing from the second on", 2)):
        fail = f"malloc:{first}+:12"
        code, shown, _ = logged_run(runner, folder, [], fail=fail)
        assert (code, shown) == (0, error_output(base.USAGE)), (why, "no argument", code, shown)
        code, shown, _ = logged_run(runner, folder, [wav_path], fail=fail)
        assert (code, shown) == (0, base.out_of_memory_output(wav_path)), (why, code, shown)
        assert listing(work) == ["tone.wav"], (why, listing(work))


@case
def memory_running_out_where_not_even_the_exception_can_be_had_ends_with_the_message(runner, folder):
    # Catches: the terminate handler that reports memory running out left out (the C++ runtime's
    # own ends the run with "terminate called ...", exit status 134), the temporary file kept by
    # that report, or its exit status other than 0. The shim fails the mallocs that come before
    # the tool's first (the runtime's, its reserve for exceptions among them), then the output
    # window's first allocation once the temporary file exists, and from there every malloc, the
    # std::bad_alloc's own first: neither the heap nor the reserve has room for it. All of them are
    # the C library's, so this reaches a C++ runtime linked into the program as well as a shared one.
    if shim_missing(runner):
        return shim_missing(runner)
    if runner.sanitized:
        return SANITIZED_MALLOC
    wav = patterned_wave(50000, 4)
    work, wav_path, out = tone_in_work(folder, wav)
    # Mallocs and reallocations are logged only when a failure names them: ones that never come.
    _, _, calls = logged_run(runner, folder, [wav_path], fail="malloc:999999:12,realloc:999999:12")
    mallocs = [i for i, (name, _, _) in enumerate(calls) if name == "malloc"]
    # The tool's first malloc is the string heap's first chunk, for its first string in main.
    chunks = [i for i in mallocs if calls[i][2] == str(HEAP_CHUNK_BYTES)]
    assert chunks, f"no chunk of the string heap: {calls}"
    runtime = [calls[i][1] for i in mallocs if i < chunks[0]]
    assert runtime, f"no malloc before the tool's first, where the runtime's reserve for exceptions would be: {calls}"
    created = [i for i, (name, _, _) in enumerate(calls) if name == "create"]
    later = [i for i in range(created[0], len(calls)) if calls[i][0] == "realloc"] if created else []
    assert later, f"no reallocation after the temporary file was created: {calls}"
    exception = sum(1 for i in mallocs if i < later[0]) + 1
    fail = [f"malloc:{n}:12" for n in runtime] + [f"realloc:{calls[later[0]][1]}:12", f"malloc:{exception}+:12"]
    old = b"older output"
    write(out, old)
    code, shown, _ = logged_run(runner, folder, [wav_path], fail=",".join(fail))
    message = base.out_of_memory_output(wav_path)
    assert (code, shown) == (0, message), (code, shown)
    assert read(out) == old, "the old output changed"
    assert listing(work) == ["tone._xsnd", "tone.wav"], listing(work)


@case
def memory_running_out_at_any_open_ends_with_the_message(runner, folder):
    # Catches an open that the kernel refused for want of memory (ENOMEM) reported as what a
    # failed open of that file or folder otherwise means: an input that cannot be opened, an
    # output that cannot be created, a look at the output that cannot tell whether it is the
    # input. Every open of a run, of the input, each folder on the way to the output and the
    # replaced output, fails in turn, in both directions, with an older output there, and for an
    # output that is a link into a folder.
    if shim_missing(runner):
        return shim_missing(runner)
    wav = patterned_wave(30000, 5)
    work, wav_path, xsnd_out = tone_in_work(folder, wav)
    bin_path = os.path.join(work, "hit.bin")
    write(bin_path, base.xsnd_by_hand(payload=wav))
    # An output that is a link into a folder, which the guard follows and opens.
    linked = os.path.join(work, "linked.wav")
    write(linked, wav)
    os.mkdir(os.path.join(work, "sub"))
    os.symlink(os.path.join("sub", "real._xsnd"), os.path.join(work, "linked._xsnd"))
    old = b"older output"
    for source, output in ((wav_path, xsnd_out), (bin_path, os.path.join(work, "hit.wav")),
                           (linked, os.path.join(work, "sub", "real._xsnd"))):
        write(output, old)
        code, shown, calls = logged_run(runner, folder, [source])
        assert (code, shown) == (0, b""), (source, code, shown)
        opens = [(n, argument) for name, n, argument in calls if name == "open"]
        assert len(opens) >= 3, f"{source}: expected opens of the input, the folders and the old output: {calls}"
        for n, argument in opens:
            where = f"{source}: open {n} ({argument}) fails with ENOMEM"
            write(output, old)
            code, shown, _ = logged_run(runner, folder, [source], fail=f"open:{n}:{errno.ENOMEM}")
            assert (code, shown) == (0, base.out_of_memory_output(source)), (where, code, shown)
            assert read(output) == old, f"{where}: the old output changed"
            assert temporaries(os.path.dirname(output)) == [], f"{where}: temporary files left"
        assert read(source)[-len(wav):] == wav
    assert listing(work) == ["hit.bin", "hit.wav", "linked._xsnd", "linked.wav", "sub", "tone._xsnd", "tone.wav"], \
        listing(work)
