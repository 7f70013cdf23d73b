#!/usr/bin/env python3
"""End-to-end tests: the built xsndconv executable run on real files in a temporary folder.

One table of cases serves every way of running the executable: natively, or as a Windows
program under Wine (--wine LOADER), where paths are passed in their Windows spelling (Z:\\...).
Each case prepares files, runs the tool with standard input closed, and checks the console
output, the exit code and the files left behind, byte for byte.
"""
import argparse
import os
import pty
import re
import select
import stat
import subprocess
import sys
import tempfile
import time
import traceback

from e2e_cases import CASES, communicate, end_group

# Seconds a run of the tool may take; an emulated machine needs minutes for the largest files.
RUN_TIMEOUT = float(os.environ.get("XSNDCONV_E2E_RUN_TIMEOUT", "120"))


class Runner:
    """Runs the executable natively or under Wine and maps paths accordingly."""

    def __init__(self, exe, wine=None, sanitized=False, shim=None):
        self.exe = exe
        self.wine = wine
        self.sanitized = sanitized
        self.shim = shim  # a library that logs and fails chosen file calls (LD_PRELOAD), or None
        self.wine_said = b""  # Wine's standard error from the last run that did not end with 0
        self.started = []  # the processes started for the current case

    def popen(self, command, **kwargs):
        """Starts `command` in a process group of its own (unless it gets a session of its own), so
        that a run that outstays its time can be ended with everything it started: a wrapper's
        children, Wine's. The runner ends whatever is still running when the case is over."""
        if not kwargs.get("start_new_session"):
            kwargs["process_group"] = 0
        process = subprocess.Popen(command, **kwargs)
        self.started.append(process)
        return process

    def end_started(self):
        """Ends every process of the case that still runs; returns how many there were."""
        running = [process for process in self.started if process.poll() is None]
        for process in running:
            end_group(process)
        self.started = []
        return len(running)

    @property
    def windows(self):
        return self.wine is not None

    @property
    def sep(self):
        """The separator the tool puts between directory and file name."""
        return "\\" if self.windows else "/"

    def arg_path(self, host_path):
        """The spelling of a host path that the tool receives on its command line."""
        if not self.windows:
            return host_path
        return "Z:" + os.path.abspath(host_path).replace("/", "\\")

    def shown(self, text):
        """The bytes by which the tool names a path it was given as text: natively the file
        system's bytes; under Wine the ANSI code page, which the .exe's manifest makes UTF-8."""
        return text.encode("utf-8") if self.windows else os.fsencode(text)

    def command(self, args, wrapper=()):
        """The command line; `wrapper` (such as faketime and its options) goes in front."""
        return list(wrapper) + ([self.wine] if self.windows else []) + [self.exe] + list(args)

    def env(self, extra=None):
        env = dict(os.environ, **(extra or {}))
        if self.windows:
            env["WINEDEBUG"] = "-all"
            # Unix names in UTF-8 and the ANSI code page 1252 inside Wine, whatever the caller's
            # locale, so that a non-ASCII name maps to known bytes on both sides.
            env["LC_ALL"] = "C.UTF-8"
            # Nothing here needs Mono or Gecko; Wine must not try to fetch them.
            env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        return env

    def run(self, args, cwd=None, stdin_data=None, wrapper=(), extra_env=None):
        """Runs the tool; returns (exit code, stdout text with line ends as on Linux)."""
        command, env = self.command(args, wrapper), self.env(extra_env)
        if self.windows:
            return self._run_wine(command, env, cwd, stdin_data)
        kwargs = dict(cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if stdin_data is not None:
            kwargs["stdin"] = subprocess.PIPE
        else:
            # Standard input really closed: the wait for ENTER must end at once.
            kwargs["stdin"] = subprocess.DEVNULL
            kwargs["preexec_fn"] = lambda: os.close(0)
        with self.popen(command, **kwargs) as process:
            out, err = communicate(process, RUN_TIMEOUT, " ".join(args), stdin_data)
        # The tool never writes to standard error; natively anything there is a fault, such as a
        # sanitizer's report. (Wine may print notes of its own there, so it is not read there.)
        if err:
            raise AssertionError("standard error: " + err.decode("utf-8", "replace")[:6000])
        return process.returncode, out

    def start(self, args, cwd=None, terminal=False):
        """Starts the tool natively with standard input kept open (a pipe); its standard output
        is a pipe, or a pseudo-terminal when `terminal` is true."""
        assert not self.windows, "Wine's services keep pipes open; start() is for native runs"
        return RunningTool(self, self.command(args), self.env(), cwd, terminal)

    # The tool's own exit code is always 0; a crash ends it with an NTSTATUS and abort() with 3.
    # Exit code 1 comes from Wine itself, when its loader or its server connection fails before
    # or around the program (rare, and not reproducible: an address-space clash at start-up, a
    # lost server). Such a run is started again, with a note, rather than counted as the tool's.
    WINE_OWN_FAILURE = 1
    WINE_ATTEMPTS = 3

    def _run_wine(self, command, env, cwd, stdin_data):
        for attempt in range(1, self.WINE_ATTEMPTS + 1):
            code, out, err = self._run_wine_once(command, env, cwd, stdin_data)
            if code != self.WINE_OWN_FAILURE or attempt == self.WINE_ATTEMPTS:
                break
            print(f"note: Wine failed to run the tool (exit code {code}, output {out[:200]!r}, "
                  f"Wine said {err[-600:]!r}); running it again", flush=True)
            time.sleep(1)
        if code != 0:
            # Wine's own words go with a failure: they tell a fault of Wine's from one of ours.
            self.wine_said = err[-2000:]
        return code, out

    def _run_wine_once(self, command, env, cwd, stdin_data):
        # Output goes to a file, not a pipe: the first program of a Wine session also starts
        # Wine's services, which inherit its standard handles and keep a pipe open after the
        # program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile() as stdin_file:
            if stdin_data is not None:
                stdin_file.write(stdin_data)
                stdin_file.seek(0)
            with self.popen(command, cwd=cwd, env=env,
                            stdin=stdin_file if stdin_data is not None else subprocess.DEVNULL,
                            stdout=out, stderr=err) as process:
                communicate(process, RUN_TIMEOUT, " ".join(command))
            out.seek(0)
            err.seek(0)
            # The C runtime writes "\n" as "\r\n" in text mode; nothing else may differ.
            return process.returncode, out.read().replace(b"\r\n", b"\n"), err.read()


class RunningTool:
    """A run of the tool that a case feeds and watches while it runs. As a context manager it
    ends the tool if it still runs, and fails when anything came on standard error."""

    def __init__(self, runner, command, env, cwd, terminal):
        self.terminal = terminal
        slave = None
        stdout = subprocess.PIPE
        if terminal:
            self.out_fd, slave = pty.openpty()
            stdout = slave
        self.process = runner.popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=stdout,
                                    stderr=subprocess.PIPE)
        if terminal:
            os.close(slave)
        else:
            self.out_fd = self.process.stdout.fileno()
        self.output = b""
        self.consumed = 0
        self.ended = False  # no more output

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            end_group(self.process)
        self.process.wait()
        self.process.stdin.close()
        errors = self.process.stderr.read()
        self.process.stderr.close()
        if self.terminal:
            os.close(self.out_fd)
        else:
            self.process.stdout.close()
        if errors and exc[0] is None:
            raise AssertionError("standard error: " + errors.decode("utf-8", "replace")[:6000])
        return False

    def _read(self, seconds):
        """Reads what the tool has written within `seconds`; False at the end of its output."""
        if self.ended:
            return False
        ready, _, _ = select.select([self.out_fd], [], [], seconds)
        if not ready:
            return True
        try:
            chunk = os.read(self.out_fd, 65536)
        except OSError:  # a pseudo-terminal whose other side is gone
            chunk = b""
        if not chunk:
            self.ended = True
            return False
        # A terminal turns each line feed into carriage return and line feed.
        self.output += chunk
        if self.terminal:
            self.output = self.output.replace(b"\r\n", b"\n")
        return True

    def read_until(self, expected, seconds=30):
        """The output so far, once it holds `expected` (or the time is up, or output ended)."""
        deadline = time.time() + seconds
        while expected not in self.output[self.consumed:] and time.time() < deadline:
            if not self._read(max(0.0, deadline - time.time())):
                break
        shown = self.output[self.consumed:]
        self.consumed = len(self.output)
        return shown

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def running(self):
        return self.process.poll() is None

    def wait_for_end(self, seconds):
        """The exit code, or None if the tool still runs after `seconds`."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def rest(self):
        """The output not yet read, up to its end."""
        while self._read(5):
            pass
        rest = self.output[self.consumed:]
        self.consumed = len(self.output)
        return rest


def tools_installed_by_deps():
    """The packages scripts/install-deps.sh installs; for the programs the cases need, the
    package has the program's name."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "install-deps.sh")
    with open(script, encoding="utf-8") as f:
        lists = re.findall(r"^(?:build|test)_packages=\(([^)]*)\)", f.read(), re.MULTILINE)
    assert lists, f"no package lists in {script}"
    return {package for found in lists for package in found.split()}


# The machine's own devices, which no case may touch: a case that renamed a file over one of
# them would break every later program that writes to it or reads from it.
MACHINE_DEVICES = ["/dev/null", "/dev/full"]


def damaged_machine_devices():
    damaged = []
    for device in MACHINE_DEVICES:
        try:
            if not stat.S_ISCHR(os.lstat(device).st_mode):
                damaged.append(f"{device} is no longer a character device")
        except OSError as error:
            damaged.append(f"{device}: {error}")
    return damaged


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", help="the Wine loader of the .exe's width (wine64, or wine32's wine); runs the .exe as a Windows program")
    parser.add_argument("--sanitized", action="store_true",
                        help="the executable carries sanitizer runtimes (no LD_PRELOAD tricks)")
    parser.add_argument("--shim", help="the file-call shim library (LD_PRELOAD) that logs and fails file calls")
    parser.add_argument("-k", dest="filter", help="run only cases whose name contains this")
    options = parser.parse_args()

    runner = Runner(os.path.abspath(options.exe), options.wine, options.sanitized,
                    os.path.abspath(options.shim) if options.shim else None)
    if runner.windows and "WINEPREFIX" not in os.environ:
        print("note: WINEPREFIX is not set; Wine uses (and, the first time, makes) ~/.wine")
    # In CI every program that the set-up installs must be there: a case that would skip for
    # want of one fails instead of passing as a skip.
    require_tools = os.environ.get("CI") == "true"
    provided = tools_installed_by_deps() if require_tools else set()
    failures = []
    skipped = []
    count = 0
    for case in CASES:
        name = case.__name__
        if options.filter and options.filter not in name:
            continue
        count += 1
        with tempfile.TemporaryDirectory(prefix="xsndconv-e2e-") as folder:
            try:
                try:
                    outcome = case(runner, folder)
                finally:
                    # Whatever the case left running goes before its folder does.
                    left_running = runner.end_started()
                if left_running:
                    raise AssertionError(f"{left_running} run(s) of the case still went on at its end")
            except AssertionError as error:
                failures.append((name, str(error) or traceback.format_exc()))
                print(f"FAIL {name}: {error}")
                continue
            except Exception:  # a broken case must not hide the others
                failures.append((name, traceback.format_exc()))
                print(f"ERROR {name}:\n{traceback.format_exc()}")
                continue
        tool = getattr(outcome, "tool", None)
        if require_tools and tool in provided:
            failures.append((name, outcome))
            print(f"FAIL {name}: {outcome}; scripts/install-deps.sh installs it, and CI=true needs it")
        elif require_tools and getattr(outcome, "required_in_ci", False):
            failures.append((name, outcome))
            print(f"FAIL {name}: {outcome}; the CI machine must allow it (CI=true)")
        elif isinstance(outcome, str) and outcome.startswith("skip"):
            skipped.append((name, outcome))
            print(f"SKIP {name}: {outcome}")
        else:
            print(f"ok   {name}")
    print(f"{count - len(failures) - len(skipped)} passed, {len(skipped)} skipped, {len(failures)} failed")
    damaged = damaged_machine_devices()
    for damage in damaged:
        print(f"FAIL after the cases: {damage}")
    return 1 if failures or damaged else 0


if __name__ == "__main__":
    sys.exit(main())
