#!/usr/bin/env python3
"""Plants one fault at a time in the project's C++ or JavaScript and runs the tests named for it.

A fault that makes the tests fail is caught; one they pass with survived: either a test is
missing, or the fault changes nothing that can be observed (an equivalent fault, which is
recorded with its reason in tests/mutate-equivalents.txt and not offered again).

    python3 scripts/mutate.py --since d2312c5 Vellum/ve_platform_posix_output.cpp \\
        --build "cmake --build build/native -j2" \\
        --test "cd build/native && ctest -R 'test_output_file|e2e_native' --output-on-failure"

Places come from the lines that a change touched (--since REV), the files and folders named,
and the functions named (--function NAME); any of them narrows the others. Every build and test
run happens in a private mount namespace whose /dev holds only bind mounts of a few harmless
device nodes, so that a fault in file-replacing code can rename over nothing of the machine's;
after every fault the machine's device nodes are checked to be the devices they were. The
source is restored after every fault, on an interrupt too, and a run that was killed outright is
restored by the next run from its copy in the git folder.
"""
import argparse
import hashlib
import fcntl
import os
import re
import signal
import stat
import subprocess
import sys
import time

SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".cc", ".hpp", ".js", ".mjs")
EQUIVALENTS = "tests/mutate-equivalents.txt"

# The device nodes that a private /dev offers, bound from the machine's own; tests make any other
# node they need in their own folders.
PRIVATE_DEVICES = ("null", "zero", "full", "random", "urandom", "tty", "fuse", "loop-control")


class Interrupted(Exception):
    pass


def on_signal(number, _frame):
    raise Interrupted(signal.Signals(number).name)


# ---------------------------------------------------------------------------------------------
# Reading source lines: what is code, and where a fault may go.

def masked_lines(text, javascript):
    """The lines of `text` with comments, string and character literals (and template literals
    in JavaScript) blanked to spaces, so that the operators below see only code. Preprocessor
    lines are blanked whole."""
    out = []
    state = None  # None, "block", or the quote that opened a literal spanning lines (` only)
    for line in text.split("\n"):
        chars = list(line)
        i = 0
        if state is None and not javascript and line.lstrip().startswith("#"):
            out.append(" " * len(line))
            continue
        while i < len(chars):
            c = chars[i]
            nxt = chars[i + 1] if i + 1 < len(chars) else ""
            if state == "block":
                if c == "*" and nxt == "/":
                    chars[i] = chars[i + 1] = " "
                    state = None
                    i += 2
                    continue
                chars[i] = " "
            elif state == "`":
                if c == "\\":
                    chars[i] = " "
                    if i + 1 < len(chars):
                        chars[i + 1] = " "
                    i += 2
                    continue
                if c == "`":
                    state = None
                else:
                    chars[i] = " "
            elif c == "/" and nxt == "/":
                for j in range(i, len(chars)):
                    chars[j] = " "
                break
            elif c == "/" and nxt == "*":
                chars[i] = chars[i + 1] = " "
                state = "block"
                i += 2
                continue
            elif c in "\"'" or (c == "`" and javascript):
                if c == "`":
                    state = "`"
                    i += 1
                    continue
                j = i + 1
                while j < len(chars) and chars[j] != c:
                    if chars[j] == "\\":
                        chars[j] = " "
                        j += 1
                    if j < len(chars):
                        chars[j] = " "
                    j += 1
                i = j + 1
                continue
            i += 1
        out.append("".join(chars))
    return out


def matching_paren(masked, open_at):
    depth = 0
    for i in range(open_at, len(masked)):
        if masked[i] == "(":
            depth += 1
        elif masked[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


RELATION_SWAPS = {"==": "!=", "!=": "==", "===": "!==", "!==": "===",
                  "<": "<=", "<=": "<", ">": ">=", ">=": ">"}
STATEMENT = re.compile(
    r"^\s*(?:[\w.\->\[\]*]+\s*(?:=|\+=|-=|\|=|&=|<<=|>>=)\s*\S.*"  # an assignment
    r"|(?:await\s+)?[\w.:\->\[\]]+\s*\(.*\)"                         # a call
    r"|\+\+[\w.\->]+|--[\w.\->]+|[\w.\->]+\+\+|[\w.\->]+--)\s*;\s*$")
STATEMENT_BEFORE = re.compile(r"(?:[;{}):]|\belse)\s*$")
FLAG = r"[A-Z][A-Z0-9_]{2,}"
FLAG_CHAIN = re.compile(rf"\b{FLAG}(?:\s*\|\s*{FLAG}\b)+")
FLAG_ARGUMENT = re.compile(rf"(?<=[,(])\s*({FLAG})\s*(?=[,)])")
ZERO_NAMES = {"FALSE", "NULL"}
NUMBER = re.compile(r"(?<![\w.])(0[xX][0-9a-fA-F]+|\d+)(?![\w.])")


def faults_in_line(masked, previous, javascript):
    """Every fault for one line: (operator, start, end, replacement) on its text."""
    found = []
    for m in re.finditer(r"\b(if|while)\s*\(", masked):
        open_at = m.end() - 1
        close = matching_paren(masked, open_at)
        if close < 0:
            continue
        inner = masked[open_at + 1:close]
        found.append(("negate", open_at, close + 1, None))
        if "(" in inner:  # a call in the condition: keep the call, drop what it decides
            found.append(("check-removed", open_at, close + 1, None))
    for m in re.finditer(r"(?<=\s)(===|!==|==|!=|<=|>=|<|>)(?=\s)", masked):
        found.append(("relation", m.start(), m.end(), RELATION_SWAPS[m.group(1)]))
    for m in re.finditer(r"(?<=\s)(&&|\|\|)(?=\s)", masked):
        found.append(("logic", m.start(), m.end(), "||" if m.group(1) == "&&" else "&&"))
    for m in re.finditer(r"\breturn\s+(true|false)\b", masked):
        found.append(("return", m.start(1), m.end(1), "false" if m.group(1) == "true" else "true"))
    if STATEMENT.match(masked) and not re.match(r"\s*(return|const|let|var|auto)\b", masked) \
            and (previous is None or STATEMENT_BEFORE.search(previous)):
        start = len(masked) - len(masked.lstrip())
        found.append(("statement", start, len(masked.rstrip()), "{}"))
    for m in FLAG_CHAIN.finditer(masked):
        terms = list(re.finditer(FLAG, m.group(0)))
        for k, term in enumerate(terms):
            # The term and the "|" that joins it to its neighbour go together.
            if k + 1 < len(terms):
                start, end = term.start(), terms[k + 1].start()
            else:
                start, end = re.search(r"\s*\|\s*$", m.group(0)[:term.start()]).start(), term.end()
            found.append(("flag", m.start() + start, m.start() + end, ""))
    for m in FLAG_ARGUMENT.finditer(masked):
        if m.group(1) in ZERO_NAMES:
            continue  # already 0: dropping it changes nothing
        if not FLAG_CHAIN.search(masked[max(0, m.start(1) - 40):m.end(1) + 40]):
            found.append(("flag", m.start(1), m.end(1), "0"))
    if not re.match(r"\s*(static_assert|case\b)", masked):
        for m in NUMBER.finditer(masked):
            text = m.group(1)
            value = int(text, 16) if text[:2].lower() == "0x" else int(text)
            if len(text) > 1 and text[0] == "0" and text[:2].lower() != "0x":
                continue  # octal modes: left to the flag faults
            spell = hex if text[:2].lower() == "0x" else str
            found.append(("constant", m.start(), m.end(), spell(value + 1)))
            if value > 0:
                found.append(("constant", m.start(), m.end(), spell(value - 1)))
    return found


def apply_fault(line, op, start, end, replacement):
    if op == "negate":
        return line[:start] + "(!" + line[start:end] + ")" + line[end:]
    if op == "check-removed":
        return line[:start] + "((void" + line[start:end] + ", false))" + line[end:]
    return line[:start] + replacement + line[end:]


class Fault:
    def __init__(self, path, line_no, op, original, mutated, repeat):
        """`repeat`: how many faults before this one in the file have the same text."""
        self.path, self.line_no, self.op = path, line_no, op
        self.original, self.mutated = original, mutated
        key = "\0".join((path, op, original.strip(), mutated.strip()) + ((str(repeat),) if repeat else ()))
        self.id = hashlib.sha1(key.encode()).hexdigest()[:10]


def function_lines(lines, masked, name):
    """The line numbers (1-based) of the bodies of the functions called `name`."""
    chosen = set()
    head = re.compile(rf"(?:\bfunction\s+|[\w:>~*&\s]|^)\b{re.escape(name)}\s*(?:=\s*(?:async\s*)?)?\(")
    for i, text in enumerate(masked):
        if not head.search(text) or text.rstrip().endswith(";"):
            continue
        # The definition's body opens before the next ';' within a few lines.
        body = None
        for j in range(i, min(i + 6, len(masked))):
            brace = masked[j].find("{")
            semi = masked[j].find(";")
            if semi >= 0 and (brace < 0 or semi < brace):
                break
            if brace >= 0:
                body = j
                break
        if body is None:
            continue
        depth = 0
        for j in range(body, len(masked)):
            depth += masked[j].count("{") - masked[j].count("}")
            chosen.add(j + 1)
            if depth <= 0 and j > body or depth == 0 and "}" in masked[j]:
                break
        chosen.update(range(i + 1, body + 1))
    return chosen


def changed_lines(root, since, path):
    """The lines of the working tree's `path` that differ from revision `since` (1-based)."""
    diff = subprocess.run(["git", "diff", "-U0", since, "--", path], cwd=root,
                          capture_output=True, text=True, check=True).stdout
    lines = set()
    for m in re.finditer(r"^@@ -\S+ \+(\d+)(?:,(\d+))? @@", diff, re.M):
        start, count = int(m.group(1)), int(m.group(2) or "1")
        lines.update(range(start, start + count))
    return lines


def source_files(root, paths, since):
    if since:
        names = subprocess.run(["git", "diff", "--name-only", "--diff-filter=AM", since, "--"] + (paths or ["."]),
                               cwd=root, capture_output=True, text=True, check=True).stdout.split()
    else:
        names = []
        for path in paths:
            full = os.path.join(root, path)
            if os.path.isdir(full):
                for folder, _dirs, files in os.walk(full):
                    names += [os.path.relpath(os.path.join(folder, f), root) for f in files]
            else:
                names.append(path)
    return sorted(n for n in names if n.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(root, n)))


def collect_faults(root, paths, since, functions, ops):
    faults = []
    for path in source_files(root, paths, since):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        javascript = path.endswith((".js", ".mjs"))
        lines = text.split("\n")
        masked = masked_lines(text, javascript)
        chosen = set(range(1, len(lines) + 1))
        if since:
            chosen &= changed_lines(root, since, path)
        if functions:
            chosen &= set().union(*(function_lines(lines, masked, name) for name in functions))
        previous = None
        seen = {}
        for number, (line, code) in enumerate(zip(lines, masked), start=1):
            # Every line is looked at, so that a fault's id (which counts the faults of the same
            # text before it in the file) does not depend on which lines were chosen.
            if not code.strip():
                continue
            for op, start, end, replacement in faults_in_line(code, previous, javascript):
                mutated = apply_fault(line, op, start, end, replacement)
                if mutated == line:
                    continue
                text = (op, line.strip(), mutated.strip())
                repeat = seen.get(text, 0)
                seen[text] = repeat + 1
                if number in chosen and (not ops or op in ops):
                    faults.append(Fault(path, number, op, line, mutated, repeat))
            previous = code
    return faults


# ---------------------------------------------------------------------------------------------
# Running safely.

def device_snapshot():
    """The machine's device nodes in /dev: name -> (kind, device number)."""
    nodes = {}
    for name in os.listdir("/dev"):
        try:
            st = os.lstat(os.path.join("/dev", name))
        except OSError:
            continue
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            nodes[name] = (stat.S_IFMT(st.st_mode), st.st_rdev)
    return nodes


def in_private_dev(command):
    """`command` (shell text) inside a private mount namespace with a /dev of its own. The
    machine's /dev stays reachable through descriptor 3 while its nodes are bound into the new
    one, and is closed before the command starts."""
    lines = ["set -e", "exec 3</dev", "mount -t tmpfs -o mode=0755,size=64m xsndconv-mutate /dev"]
    for name in PRIVATE_DEVICES:
        if os.path.exists(os.path.join("/dev", name)):
            # A bind mount of the node itself: the node can be used, but no rename or unlink in
            # the private /dev can reach the machine's.
            lines.append(f": >/dev/{name}; mount --no-canonicalize --bind /proc/self/fd/3/{name} /dev/{name}")
    lines += ["mkdir /dev/pts /dev/shm",
              "mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts",
              "ln -s pts/ptmx /dev/ptmx",
              "mount -t tmpfs -o mode=1777 shm /dev/shm",
              "ln -s /proc/self/fd /dev/fd",
              "ln -s /proc/self/fd/0 /dev/stdin",
              "ln -s /proc/self/fd/1 /dev/stdout",
              "ln -s /proc/self/fd/2 /dev/stderr",
              "exec 3<&-",
              'exec /bin/sh -c "$0"']
    base = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        base = ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private"]
    return base + ["/bin/sh", "-c", "\n".join(lines), command]


def run(command, root, timeout, log):
    """Runs `command` in the private /dev; returns "passed", "failed" or "timeout"."""
    started = time.monotonic()
    process = subprocess.Popen(in_private_dev(command), cwd=root, stdin=subprocess.DEVNULL,
                               stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        status = process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        status = None
    except BaseException:
        end_group(process)
        raise
    end_group(process)
    return ("timeout" if status is None else "passed" if status == 0 else "failed"), time.monotonic() - started


def end_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


# ---------------------------------------------------------------------------------------------
# Keeping the tree whole.

class Tree:
    """Writes faults into source files and puts them back; the original of the file being
    changed is also kept in the git folder until it is restored, for a run killed outright."""

    def __init__(self, root):
        self.root = root
        git_dir = subprocess.run(["git", "rev-parse", "--absolute-git-dir"], cwd=root,
                                 capture_output=True, text=True).stdout.strip()
        self.keep = os.path.join(git_dir or os.path.join(root, ".git"), "mutate-original")
        self.changed = None  # (path, original bytes)

    def claim(self):
        """Holds the tree for this run, until the process ends (however it ends): a second run in
        the same tree, which would take the first run's planted fault for a leftover, or plant
        its own beside it, is refused."""
        os.makedirs(self.keep, exist_ok=True)
        self.lock = open(os.path.join(self.keep, "lock"), "a")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            sys.exit(f"mutate: another run is planting faults in {self.root}; use a worktree of its own")

    def recover(self):
        """Restores what an earlier run that was killed left changed."""
        if not os.path.isdir(self.keep):
            return
        for name in os.listdir(self.keep):
            if name == "lock":
                continue
            with open(os.path.join(self.keep, name), "rb") as f:
                path, _, data = f.read().partition(b"\0")
            write_bytes(os.path.join(self.root, path.decode()), data)
            os.unlink(os.path.join(self.keep, name))
            print(f"mutate: restored {path.decode()}, left changed by an earlier run")

    def plant(self, fault):
        full = os.path.join(self.root, fault.path)
        with open(full, "rb") as f:
            original = f.read()
        os.makedirs(self.keep, exist_ok=True)
        write_bytes(os.path.join(self.keep, "file"), fault.path.encode() + b"\0" + original)
        self.changed = (fault.path, original)
        lines = original.decode("utf-8").split("\n")
        if lines[fault.line_no - 1] != fault.original:
            raise RuntimeError(f"{fault.path}:{fault.line_no} changed while faults were planted")
        lines[fault.line_no - 1] = fault.mutated
        write_bytes(full, "\n".join(lines).encode("utf-8"))

    def restore(self):
        if self.changed is None:
            return
        path, original = self.changed
        # A new modification time, so that the next build compiles the file again.
        write_bytes(os.path.join(self.root, path), original)
        os.unlink(os.path.join(self.keep, "file"))
        self.changed = None


def write_bytes(path, data):
    mode = stat.S_IMODE(os.stat(path).st_mode) if os.path.exists(path) else 0o644
    temporary = path + ".mutate-tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def read_equivalents(path):
    known = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    fault_id, _, reason = line.partition(" ")
                    known[fault_id] = reason.strip()
    return known


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", help="files or folders to plant faults in (default: all the change touched)")
    parser.add_argument("--since", metavar="REV", help="only lines that changed since this revision")
    parser.add_argument("--function", action="append", default=[], metavar="NAME", help="only in these functions")
    parser.add_argument("--build", default="", metavar="CMD", help="shell command that rebuilds (incrementally)")
    parser.add_argument("--test", metavar="CMD", help="shell command that runs the tests for this code")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for one fault's build and tests")
    parser.add_argument("--ops", default="", help="only these kinds, comma-separated: negate, check-removed, "
                        "relation, logic, return, statement, flag, constant")
    parser.add_argument("--only", action="append", default=[], metavar="ID", help="only these faults (the option repeated, or ids joined by commas)")
    parser.add_argument("--sample", type=int, default=0, metavar="N",
                        help="only N of the faults, spread by their ids (the same N for the same code)")
    parser.add_argument("--list", action="store_true", help="list the faults, run nothing")
    parser.add_argument("--equivalents", default=EQUIVALENTS, help="faults marked equivalent (default: %(default)s)")
    parser.add_argument("--log", default="", help="file for the build and test output (default: discarded)")
    parser.add_argument("--root", default="", help="the tree (default: the git checkout around the current folder)")
    parser.add_argument("--no-final-build", action="store_true", help="leave the build as the last fault left it")
    args = parser.parse_args()

    root = args.root or subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True,
                                       text=True, check=True).stdout.strip()
    root = os.path.abspath(root)
    tree = Tree(root)
    tree.claim()
    tree.recover()
    if not args.since and not args.paths:
        parser.error("name files or folders, or --since REV")
    ops = {op for op in args.ops.split(",") if op}
    faults = collect_faults(root, args.paths, args.since, args.function, ops)
    if args.only:
        wanted = {id for ids in args.only for id in ids.split(",") if id}
        faults = [fault for fault in faults if fault.id in wanted]
    if args.sample and len(faults) > args.sample:
        # A choice by id rather than by chance: the same code gives the same sample, so that a
        # survivor closed by a test can be checked again by running the same command.
        chosen = set(id(fault) for fault in sorted(faults, key=lambda fault: fault.id)[:args.sample])
        faults = [fault for fault in faults if id(fault) in chosen]
    equivalents = read_equivalents(os.path.join(root, args.equivalents))

    if args.list:
        for fault in faults:
            mark = "  (equivalent: " + equivalents[fault.id] + ")" if fault.id in equivalents else ""
            print(f"{fault.id} {fault.path}:{fault.line_no} {fault.op}{mark}\n    - {fault.original.strip()}\n"
                  f"    + {fault.mutated.strip()}")
        print(f"mutate: {len(faults)} faults")
        return 0
    if not args.test:
        parser.error("--test is needed to run the faults")

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_signal)
    log = open(args.log, "ab") if args.log else subprocess.DEVNULL
    devices = device_snapshot()
    command = f"{args.build} && {args.test}" if args.build else args.test
    counts = {"caught": 0, "survived": 0, "equivalent": 0, "not built": 0}
    survivors = []
    try:
        outcome, took = run(command, root, args.timeout, log)
        if outcome != "passed":
            print(f"mutate: the tests do not pass without a fault ({outcome}); nothing planted")
            return 2
        print(f"mutate: {len(faults)} faults; the unchanged tree builds and passes in {took:.0f} s")
        for index, fault in enumerate(faults, start=1):
            where = f"[{index}/{len(faults)}] {fault.id} {fault.path}:{fault.line_no} {fault.op}"
            if fault.id in equivalents:
                counts["equivalent"] += 1
                print(f"{where}: equivalent ({equivalents[fault.id]})")
                continue
            tree.plant(fault)
            try:
                built = "passed"
                if args.build:
                    built, took = run(args.build, root, args.timeout, log)
                if built != "passed":
                    result = "not built"
                else:
                    outcome, took = run(args.test, root, args.timeout, log)
                    result = "survived" if outcome == "passed" else "caught"  # a timeout too
            finally:
                tree.restore()
            counts[result] += 1
            if result == "survived":
                survivors.append(fault)
            print(f"{where}: {result} ({took:.0f} s)\n    - {fault.original.strip()}\n    + {fault.mutated.strip()}",
                  flush=True)
            if device_snapshot() != devices:
                print("mutate: STOPPED: the machine's device nodes in /dev changed during this fault")
                return 3
    except Interrupted as stop:
        tree.restore()  # before the message; a no-op unless the interrupt came mid-plant
        print(f"mutate: interrupted by {stop}; the tree is restored")
        return 130
    finally:
        tree.restore()
        if not args.no_final_build and args.build and any(counts.values()):
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            run(args.build, root, args.timeout, log)
    real = counts["caught"] + counts["survived"]
    share = f"{100.0 * counts['caught'] / real:.1f} %" if real else "-"
    if survivors:
        print("survivors (mark an equivalent one in " + args.equivalents + " as: ID reason):")
        for fault in survivors:
            print(f"  {fault.id} {fault.path}:{fault.line_no} {fault.op}: {fault.mutated.strip()}")
    print(f"mutate: {len(faults)} faults: {counts['caught']} caught, {counts['survived']} survived, "
          f"{counts['equivalent']} equivalent, {counts['not built']} not built; {share} of {real} real faults caught")
    return 0


if __name__ == "__main__":
    sys.exit(main())
