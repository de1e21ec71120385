#!/usr/bin/env python3
"""Compares the library's poll with the independent model, page by page.

    compare.py --replay PATH/TO/pavrino-replay [--keep DIR] [STREAM...]

Builds each seeded stream of DataPages, writes it to a file, has
pavrino-replay walk it through the library and the model walk it in Python,
and compares the two lines per page.  Also checks the model itself against
the report examples it must reproduce.  Exit status 0 when all agree.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pavrino_model  # noqa: E402
import streams  # noqa: E402

STREAMS = ["random", "dtmf", "tone", "ring", "ring_edges", "fsk", "fsk_intervals", "fsk_quiet", "mixed", "examples",
           "soak"]

# Entries that the model must produce on these streams: the report examples
# (".0320", ".74100000", ".2257", ".51CID1", the single- and multiple-data
# caller-ID texts), the power 99999 that must not be reported, and the ring
# count that stops at 127.
EXPECTED = {
    "examples": [".74100000", ".2257", ".0320", ".51CID1", ".21|T03151230|R5550100",
                 ".11|T03151230|R5550100|NABC"],
    "tone": [".14100000"],
    "ring": [".43127", ".63127"],
    "fsk": [".01|T03151230|R5550100", ".11|T03151230|R5550100|NABC",
            # bytes 2..9 and 10..192 of the longest message on channel 5
            ".51|T90123456|R" + "".join(str((k - 1) % 10) for k in range(8, 191)),
            ".71|T12251830|R5105550123|NABCDEFGHIJKLMNOPQRST|LLLLLL"],
}
FORBIDDEN = {"tone": ["99999"], "fsk": [".61|T8"]}

ENTRY = re.compile(r"\.[0-7](?:[34]\d+|2[0-9A-D*#]\d+|1(?:(?!\.[0-7][1-4]).)*)")


def entries(report):
    return ENTRY.findall(report)


def check_model(name, lines):
    text = "\n".join(lines) + "\n"
    bad = []
    for e in EXPECTED.get(name, []):
        if e not in text:
            bad.append("model: stream %s lacks the entry %s" % (name, e))
    for e in FORBIDDEN.get(name, []):
        if e in text:
            bad.append("model: stream %s holds %r" % (name, e))
    for line in lines if name in ("ring", "tone") else []:
        for e in entries(line.split(" ", 1)[1]):
            if e[2] == "3" and not 17 <= int(e[3:]) <= 127:
                bad.append("model: stream %s has the ring entry %s outside 17..127" % (name, e))
            if e[2] == "4" and int(e[3:]) < 100000:
                bad.append("model: stream %s has the tone entry %s below 100000" % (name, e))
    return bad


def compare(name, replay, keep):
    pages = getattr(streams, "stream_" + name)()
    model = pavrino_model.replay_lines(pages)
    problems = check_model(name, model)
    if keep:
        os.makedirs(keep, exist_ok=True)
        path = os.path.join(keep, name + ".pages")
        tmp = None
    else:
        tmp = tempfile.NamedTemporaryFile(prefix="pavrino-" + name + "-", suffix=".pages", delete=False)
        path = tmp.name
        tmp.close()
    try:
        with open(path, "wb") as f:
            f.write(b"".join(pages))
        run = subprocess.run([replay, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        if tmp:
            os.unlink(path)
    if run.returncode != 0:
        return problems + ["library: pavrino-replay failed on stream %s: %s" % (name, run.stderr.decode(errors="replace"))]
    lib = run.stdout.decode("ascii").splitlines()
    if len(lib) != len(model):
        problems.append("stream %s: library printed %d lines for %d pages" % (name, len(lib), len(model)))
    for i, (a, b) in enumerate(zip(lib, model)):
        if a == b:
            continue
        na, ra = a.split(" ", 1)
        nb, rb = b.split(" ", 1)
        ea, eb = entries(ra), entries(rb)
        msg = ["stream %s page %d differs (valid records: library %s, model %s)" % (name, i, na, nb),
               "  library: " + ra, "  model:   " + rb]
        only_lib = [e for e in ea if e not in eb]
        only_model = [e for e in eb if e not in ea]
        if only_lib or only_model:
            msg.append("  only in library: %s" % " ".join(only_lib))
            msg.append("  only in model:   %s" % " ".join(only_model))
        problems.append("\n".join(msg))
    status = "ok" if not problems else "DIFFERS"
    print("%-9s %3d pages  %s" % (name, len(pages), status))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--replay", required=True, help="path of the pavrino-replay program")
    ap.add_argument("--keep", help="directory to keep the stream files in")
    ap.add_argument("streams", nargs="*", default=STREAMS, help="streams to compare: " + " ".join(STREAMS))
    args = ap.parse_args()
    if not os.access(args.replay, os.X_OK):
        print("compare.py: %s is not an executable program" % args.replay, file=sys.stderr)
        return 2
    unknown = [s for s in args.streams if s not in STREAMS]
    if unknown:
        print("compare.py: unknown stream(s) %s; known: %s" % (" ".join(unknown), " ".join(STREAMS)), file=sys.stderr)
        return 2
    problems = []
    for name in args.streams:
        problems += compare(name, args.replay, args.keep)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
