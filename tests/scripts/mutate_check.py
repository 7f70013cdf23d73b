#!/usr/bin/env python3
"""scripts/mutate.py on a scratch tree: one small C file and a test that checks one of its two
functions. A fault in the checked function must be reported caught, one in the other survived,
a marked one equivalent; the tree must be as it was after the run, after an interrupt, and (by
the next run) after the tool was killed outright."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "mutate.py")

SOURCE = """int clamp(int v, int hi)
{
    if (v > hi)
        return hi;
    return v;
}

int is_even(int v)
{
    return v % 2 == 0;
}
"""
TEST = """int clamp(int v, int hi);
int main(void) { return clamp(5, 3) == 3 && clamp(2, 3) == 2 ? 0 : 1; }
"""


def fail(message, output=""):
    print(output)
    print("mutate_check: FAILED: " + message)
    sys.exit(1)


def tree_state(root):
    state = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in files:
            if name == "t":  # the test program that the runs build
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                state[os.path.relpath(path, root)] = f.read()
    return state


def mutate(root, *args, **kwargs):
    return subprocess.Popen([sys.executable, TOOL, "--root", root] + list(args), cwd=root, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kwargs)


def main():
    with tempfile.TemporaryDirectory(prefix="mutate-check.") as root:
        with open(os.path.join(root, "clamp.c"), "w") as f:
            f.write(SOURCE)
        with open(os.path.join(root, "test.c"), "w") as f:
            f.write(TEST)
        subprocess.run(["git", "init", "-q", root], check=True)
        before = tree_state(root)
        build = "cc -o t test.c clamp.c"

        listed = mutate(root, "clamp.c", "--list").communicate()[0]
        ids = {}
        for m in re.finditer(r"^(\w{10}) clamp\.c:(\d+) (\w[\w-]*)\n    - .*\n    \+ (.*)$", listed, re.M):
            ids[(int(m.group(2)), m.group(3), m.group(4).strip())] = m.group(1)
        negated = ids.get((3, "negate", "if (!(v > hi))"))
        even = ids.get((10, "relation", "return v % 2 != 0;"))
        odd = ids.get((10, "constant", "return v % 3 == 0;"))
        if not (negated and even and odd):
            fail("the expected faults are not offered", listed)
        with open(os.path.join(root, "equivalents.txt"), "w") as f:
            f.write(f"# faults that change nothing a test could see\n{odd} nothing calls is_even here\n")
        before = tree_state(root)

        run = mutate(root, "clamp.c", "--build", build, "--test", "./t", "--timeout", "60",
                     "--equivalents", "equivalents.txt", "--only", negated, "--only", even, "--only", odd)
        output = run.communicate()[0]
        if run.returncode != 0:
            fail(f"status {run.returncode}", output)
        for fault, result in ((negated, "caught"), (even, "survived"), (odd, "equivalent")):
            if not re.search(rf"^\[\d+/3\] {fault} clamp\.c:\d+ \S+: {result}\b", output, re.M):
                fail(f"{fault} not reported {result}", output)
        if not output.rstrip().endswith("1 caught, 1 survived, 1 equivalent, 0 not built; 50.0 % of 2 real faults caught"):
            fail("the counts line", output)
        if tree_state(root) != before:
            fail("the tree differs after the run", output)

        # Interrupted while a fault's test runs: the tree is put back at once. The test is quick
        # on the unchanged tree and slow once the fault is in.
        slow = "grep -q 'if (v > hi)$' clamp.c || sleep 30"
        run = mutate(root, "clamp.c", "--test", slow, "--only", negated, "--timeout", "60")
        fault_planted(root, run)
        run.send_signal(signal.SIGINT)
        output = run.communicate(timeout=30)[0]
        if "interrupted" not in output or tree_state(root) != before:
            fail("an interrupt left the tree changed", output)

        # Killed outright: the next run puts the tree back before anything else.
        run = mutate(root, "clamp.c", "--test", slow, "--only", negated, "--timeout", "60",
                     start_new_session=True)
        fault_planted(root, run)
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate()
        if tree_state(root) == before:
            fail("the fault was not in the tree when the tool was killed")
        output = mutate(root, "clamp.c", "--list").communicate()[0]
        if "restored clamp.c" not in output or tree_state(root) != before:
            fail("a killed run's fault was not restored by the next run", output)
    print("mutate_check: passed")


def fault_planted(root, run):
    """Waits until `run` has planted its fault."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        with open(os.path.join(root, "clamp.c")) as f:
            if f.read() != SOURCE:
                time.sleep(0.5)
                return
        time.sleep(0.2)
    run.kill()
    fail("no fault was planted", run.communicate()[0])


if __name__ == "__main__":
    main()
