#!/usr/bin/env python3
"""Reads the same inputs with two builds of the converter and lists every
difference between them.

    bench/read_differential.py --before OLD/pomrix2jpeg --after NEW/pomrix2jpeg \
        --out DIR [--jobs N] [--timeout S] [--modes file,pipe,fifo,gz] INPUT...

Each INPUT is a file or a folder (every file below it).  Each is converted by
both programs in each mode:

  file  the file named on the command line
  pipe  the file's bytes through a pipe, read as /dev/stdin
  fifo  the file's bytes through a FIFO of the file's own name (suffix kept)
  gz    a gzip copy of the file, named NAME.gz

Every run has a private working folder and TMPDIR, a time limit and a cap on
the output kept (all of it is counted).  A run's result is its exit status,
its output as a terminal shows it (backspaces applied, the names of the
input, the output and the temporary folder replaced by placeholders), the
bytes it printed, the JPEG it wrote (digest) and the files it left in
TMPDIR.  The report lists, by kind, every input and mode whose result
differs between the two programs, and, for the new program, every input
whose result through a pipe, a FIFO or as a gzip copy differs from its
result as a file.  DIR/results.jsonl holds every result.
"""

import argparse
import concurrent.futures
import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

KEEP = 1 << 20  # output kept of a run, for the comparison


def render(raw):
    """The text a terminal shows: a backspace moves back one column, what is
    written then overwrites; a carriage return goes back to the start."""
    out_lines = []
    for line in raw.split("\n"):
        cells = []
        col = 0
        for ch in line:
            if ch == "\b":
                col = max(0, col - 1)
            elif ch == "\r":
                col = 0
            else:
                if col < len(cells):
                    cells[col] = ch
                else:
                    cells.append(ch)
                col += 1
        out_lines.append("".join(cells).rstrip())
    return "\n".join(out_lines)


def normalise(text, names, tmpdir, outdir, jpgs):
    for jpg in sorted(jpgs, key=len, reverse=True):
        text = text.replace(jpg, "<JPG>")
    text = text.replace(tmpdir, "<TMP>").replace(outdir, "<OUT>")
    for n in sorted(names, key=len, reverse=True):
        if n:
            text = text.replace(n, "<INPUT>")
    # Temporary names the library makes (name + 6 random characters, or IMG
    # names in the working folder).
    text = re.sub(r"<TMP>/[^\s!,:;)]*", "<TMP>/<COPY>", text)
    text = re.sub(r"\bIMG[A-Za-z0-9]{6}\b", "<COPY>", text)
    # The progress line starts with the JPEG's name cut or padded to a width.
    text = re.sub(r"(?m)^.*?\s*(\d{1,3}% \|[X ]*\|)$", r"<JPG> \1", text)
    return text


def run_one(binary, inp, mode, timeout, scratch):
    work = tempfile.mkdtemp(dir=scratch)
    tmpdir = os.path.join(work, "tmp")
    outdir = os.path.join(work, "out")
    os.mkdir(tmpdir)
    os.mkdir(outdir)
    base = os.path.basename(inp)
    names = [inp, os.path.abspath(inp), base]
    env = dict(os.environ, TMPDIR=tmpdir)
    feeder = None
    stdin = subprocess.DEVNULL
    if mode == "file":
        target = os.path.abspath(inp)
    elif mode == "gz":
        target = os.path.join(work, base + ".gz")
        with open(inp, "rb") as f, gzip.open(target, "wb", compresslevel=1) as g:
            shutil.copyfileobj(f, g)
        names += [target, base + ".gz"]
    elif mode == "pipe":
        target = "/dev/stdin"
        feeder = subprocess.Popen(["cat", "--", inp], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        stdin = feeder.stdout
        names += [target, "stdin"]
    elif mode == "fifo":
        target = os.path.join(work, base)
        os.mkfifo(target)
        names += [target]
        # The writer opens the FIFO without blocking forever: it is killed
        # when the reader is done, whether or not it ever opened it.
        feeder = subprocess.Popen(["sh", "-c", 'exec cat -- "$1" > "$2"', "sh", inp, target],
                                  stderr=subprocess.DEVNULL)
    else:
        raise ValueError(mode)
    start = time.monotonic()
    proc = subprocess.Popen([binary, "-d", outdir, target], cwd=work, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    if feeder is not None and feeder.stdout is not None:
        feeder.stdout.close()
    kept = bytearray()
    total = [0]

    def drain():
        while True:
            chunk = proc.stdout.read(65536)
            if not chunk:
                return
            total[0] += len(chunk)
            if len(kept) < KEEP:
                kept.extend(chunk[: KEEP - len(kept)])

    reader = threading.Thread(target=drain)
    reader.start()
    timed_out = False
    try:
        status = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(proc.pid, signal.SIGKILL)
        status = proc.wait()
    reader.join()
    seconds = time.monotonic() - start
    if feeder is not None:
        feeder.kill()
        feeder.wait()
    jpgs = sorted(os.listdir(outdir))
    digests = []
    for j in jpgs:
        with open(os.path.join(outdir, j), "rb") as f:
            digests.append(hashlib.md5(f.read()).hexdigest())
    left = sorted(os.listdir(tmpdir)) + sorted(
        x for x in os.listdir(work) if x not in ("tmp", "out", base, base + ".gz"))
    text = normalise(render(kept.decode("latin-1")), names, tmpdir, outdir, jpgs)
    shutil.rmtree(work, ignore_errors=True)
    return {
        "status": "timeout" if timed_out else status,
        "bytes": total[0],
        "cut": total[0] > KEEP,
        "text": text,
        "jpeg": digests,
        "left": left,
        "seconds": round(seconds, 3),
    }


def gather(inputs):
    files = []
    for i in inputs:
        if os.path.isdir(i):
            for root, _, names in os.walk(i):
                files += [os.path.join(root, n) for n in sorted(names)]
        elif os.path.isfile(i):
            files.append(i)
    return sorted(set(files))


def kinds_of_difference(a, b):
    kinds = []
    if a["status"] != b["status"]:
        kinds.append("status")
    if a["jpeg"] != b["jpeg"]:
        kinds.append("jpeg")
    if a["text"] != b["text"]:
        kinds.append("output")
    if a["left"] != b["left"]:
        kinds.append("left")
    return kinds


def first_difference(a, b):
    la, lb = a.split("\n"), b.split("\n")
    for i in range(max(len(la), len(lb))):
        x = la[i] if i < len(la) else "<none>"
        y = lb[i] if i < len(lb) else "<none>"
        if x != y:
            return "line %d:\n      - %s\n      + %s" % (i + 1, x[:300], y[:300])
    return ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--modes", default="file,pipe,fifo,gz")
    ap.add_argument("inputs", nargs="+")
    args = ap.parse_args()
    modes = args.modes.split(",")
    files = gather(args.inputs)
    os.makedirs(args.out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="differential.", dir=args.out)
    jobs = [(f, m, side) for f in files for m in modes for side in ("before", "after")]
    binaries = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_one, binaries[s], f, m, args.timeout, scratch): (f, m, s)
                   for f, m, s in jobs}
        for fut in concurrent.futures.as_completed(futures):
            results[futures[fut]] = fut.result()
    shutil.rmtree(scratch, ignore_errors=True)
    with open(os.path.join(args.out, "results.jsonl"), "w") as out:
        for (f, m, s), r in sorted(results.items()):
            out.write(json.dumps(dict(r, input=f, mode=m, side=s)) + "\n")

    report = []
    counts = {}
    report.append("%d inputs, modes %s, %d runs" % (len(files), ",".join(modes), len(results)))
    report.append("\n== before against after")
    for f in files:
        for m in modes:
            a, b = results[(f, m, "before")], results[(f, m, "after")]
            kinds = kinds_of_difference(a, b)
            if not kinds:
                continue
            for k in kinds:
                counts[k] = counts.get(k, 0) + 1
            report.append("%s [%s]: %s; status %s -> %s, bytes %d -> %d, %.2f s -> %.2f s%s" % (
                f, m, "+".join(kinds), a["status"], b["status"], a["bytes"], b["bytes"],
                a["seconds"], b["seconds"], ", left: %s" % b["left"] if b["left"] else ""))
            if "output" in kinds:
                report.append("    " + first_difference(a["text"], b["text"]))
    report.append("\n== after: each mode against the file itself")
    for f in files:
        if "file" not in modes:
            break
        a = results[(f, "file", "after")]
        for m in modes:
            if m == "file":
                continue
            b = results[(f, m, "after")]
            kinds = kinds_of_difference(a, b)
            if kinds:
                counts["mode-" + m] = counts.get("mode-" + m, 0) + 1
                report.append("%s [file vs %s]: %s; status %s / %s" % (
                    f, m, "+".join(kinds), a["status"], b["status"]))
                if "output" in kinds:
                    report.append("    " + first_difference(a["text"], b["text"]))
    left = [(k, r["left"]) for k, r in results.items() if r["left"]]
    report.append("\n== runs that left files behind: %d" % len(left))
    for k, l in sorted(left)[:50]:
        report.append("%s: %s" % (k, l))
    report.append("\n== counts: %s" % json.dumps(counts, sort_keys=True))
    text = "\n".join(report) + "\n"
    with open(os.path.join(args.out, "report.txt"), "w") as out:
        out.write(text)
    sys.stdout.write(text[-4000:] if len(text) > 4000 else text)


if __name__ == "__main__":
    main()
