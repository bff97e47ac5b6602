#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Line and branch coverage of the library, one row per source directory.

Usage: coverage_report.py BUILD_DIR SOURCE_ROOT
Runs gcov (JSON output) on every .gcda under BUILD_DIR/src and sums the
counts of the files below SOURCE_ROOT/src by their directory. A figure to
read, not a gate: the exit status is 0 whenever the report could be made.
"""
import collections
import gzip
import json
import os
import subprocess
import sys
import tempfile


def gcov_files(build_dir):
    for root, _, files in os.walk(os.path.join(build_dir, "src")):
        for name in files:
            if name.endswith(".gcda"):
                yield os.path.join(root, name)


def main():
    build_dir, source_root = (os.path.abspath(p) for p in sys.argv[1:3])
    src = os.path.join(source_root, "src") + os.sep
    # Each source file is counted once: a header included by several units
    # adds up its line hits, and a line is covered when any unit ran it.
    lines = collections.defaultdict(dict)     # file -> line -> hit
    branches = collections.defaultdict(dict)  # file -> (line, n) -> taken
    with tempfile.TemporaryDirectory() as out:
        gcdas = list(gcov_files(build_dir))
        if not gcdas:
            print("coverage: no .gcda files under", build_dir)
            return 1
        subprocess.run(["gcov", "--json-format", "--branch-probabilities", *gcdas],
                       cwd=out, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir(out):
            if not name.endswith(".gcov.json.gz"):
                continue
            with gzip.open(os.path.join(out, name)) as f:
                doc = json.load(f)
            cwd = doc.get("current_working_directory", "")
            for entry in doc["files"]:
                path = os.path.normpath(os.path.join(cwd, entry["file"]))
                if not path.startswith(src):
                    continue
                for line in entry["lines"]:
                    n = line["line_number"]
                    hit = line["count"] > 0
                    lines[path][n] = lines[path].get(n, False) or hit
                    for i, br in enumerate(line.get("branches", [])):
                        key = (n, i)
                        branches[path][key] = branches[path].get(key, False) or br["count"] > 0
    per_dir = collections.defaultdict(lambda: [0, 0, 0, 0])
    for path in set(lines) | set(branches):
        d = os.path.relpath(os.path.dirname(path), source_root)
        row = per_dir[d]
        row[0] += sum(lines[path].values())
        row[1] += len(lines[path])
        row[2] += sum(branches[path].values())
        row[3] += len(branches[path])
    pct = lambda a, b: f"{100.0 * a / b:5.1f}%" if b else "    -"
    print(f"{'directory':<28} {'lines':<18} {'branches':<18}")
    total = [0, 0, 0, 0]
    for d in sorted(per_dir):
        r = per_dir[d]
        total = [a + b for a, b in zip(total, r)]
        print(f"{d:<28} {pct(r[0], r[1])} {r[0]:>5}/{r[1]:<5} {pct(r[2], r[3])} {r[2]:>5}/{r[3]:<5}")
    r = total
    print(f"{'total':<28} {pct(r[0], r[1])} {r[0]:>5}/{r[1]:<5} {pct(r[2], r[3])} {r[2]:>5}/{r[3]:<5}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
