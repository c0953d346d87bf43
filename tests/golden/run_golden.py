#!/usr/bin/env python3
"""Golden tests of the firewall command interpreter, run through kolvfw.

Every NAME.in below the given directories holds cases: groups of firewall
command lines separated by blank lines. Each case is one kolvfw run with its
lines on standard input, so the interpreter's state carries from line to line
inside a case and starts afresh with the next. Lines beginning with "#" are
comments; a line "#! OPTIONS" gives the kolvfw options of the cases after it
(default "-t"), e.g. "#! -t -s".

NAME.out holds, for each case, its lines each preceded by "> ", then the
tool's standard output and standard error as they came, then "exit N"; cases
are separated by a blank line.

    run_golden.py --kolvfw build/kolvfw [--update] [PATH ...]

--update rewrites the .out files from what the tool prints now (review the
difference before committing it).
"""
import argparse
import difflib
import os
import subprocess
import sys


def parse_cases(text):
    """[(options, [line, ...]), ...] of one .in file."""
    cases = []
    options = ["-t"]
    current = []
    for line in text.split("\n"):
        if line.startswith("#!"):
            if current:
                cases.append((options, current))
                current = []
            options = line[2:].split()
        elif line.startswith("#"):
            continue
        elif line == "":
            if current:
                cases.append((options, current))
                current = []
        else:
            current.append(line)
    if current:
        cases.append((options, current))
    return cases


def run_case(kolvfw, options, lines):
    proc = subprocess.run(
        [kolvfw] + options,
        input="".join(l + "\n" for l in lines).encode(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=60,
    )
    out = "".join("> " + l + "\n" for l in lines)
    text = proc.stdout.decode(errors="replace")
    if text and not text.endswith("\n"):
        text += "\n"
    return out + text + "exit %d\n" % proc.returncode


def render(kolvfw, in_path):
    with open(in_path) as f:
        cases = parse_cases(f.read())
    return "\n".join(run_case(kolvfw, o, l) for o, l in cases)


def in_files(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, _dirs, files in sorted(os.walk(p)):
                for name in sorted(files):
                    if name.endswith(".in"):
                        yield os.path.join(root, name)
        else:
            yield p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kolvfw", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args()
    paths = args.paths or [os.path.dirname(os.path.abspath(__file__))]
    failed = 0
    count = 0
    for in_path in in_files(paths):
        count += 1
        out_path = in_path[:-3] + ".out"
        got = render(args.kolvfw, in_path)
        if args.update:
            with open(out_path, "w") as f:
                f.write(got)
            continue
        try:
            with open(out_path) as f:
                want = f.read()
        except FileNotFoundError:
            want = ""
        if got != want:
            failed += 1
            sys.stdout.writelines(
                difflib.unified_diff(
                    want.splitlines(True), got.splitlines(True), out_path, "kolvfw"
                )
            )
    if count == 0:
        print("no golden files found", file=sys.stderr)
        return 1
    if failed:
        print("%d of %d golden files differ" % (failed, count))
        return 1
    print("%d golden files%s" % (count, " written" if args.update else " match"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
