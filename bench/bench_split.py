"""Cutting a large framed output into one raw tape per process with `split`.

Makes a framed output of --size bytes (1 GiB by default) the way a recording does: two
processes, parent and forked child, each write a raw tape's records through a framed
FramedWriter to the one file, flushing after chunks of random size (so most frames are
full, 65530-byte ones and some are short, and the two processes' frames interleave). Then
runs `python -m tarnwick_stream split` on it in a child process and reports its wall time,
its throughput in MB/s (of the framed file) and its peak resident memory, beside a plain
copy of the same file as a reference for the disk. Everything is made in a temporary
directory (under --dir) that is removed at the end.

Run: .venv/bin/python bench/bench_split.py [--size BYTES] [--dir DIR]
"""

import argparse
import os
import pickle
import random
import shutil
import subprocess
import sys
import tempfile
import time

import _tarnwick_stream_debug as ts


def record_chunk(dirname):
    """About a megabyte of tape records: the stream each process repeats."""
    path = os.path.join(dirname, "chunk.tape")
    w = ts.FramedWriter(path, raw=True)
    p = ts.Persister(w, pickle.dumps)
    for i in range(20000):
        p.write_object((i, sys.intern("event"), f"value {i}", [i, -i, b"xy" * (i % 5)]))
    p.flush()
    w.close()
    with open(path, "rb") as f:
        return f.read()


def write_half(path, chunk, nbytes, seed, max_flush):
    rng = random.Random(seed)
    w = ts.FramedWriter(path)
    view = memoryview(chunk)
    done = pos = 0
    while done < nbytes:
        n = min(rng.randint(1, max_flush), nbytes - done, len(chunk) - pos)
        w.write(view[pos:pos + n])
        w.flush()
        pos = (pos + n) % len(chunk)
        done += n
    w.close()


def make_framed(path, size, max_flush):
    chunk = record_chunk(os.path.dirname(path))
    half = size // 2
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            write_half(path, chunk, half, 2, max_flush)
            code = 0
        finally:
            os._exit(code)
    write_half(path, chunk, size - half, 1, max_flush)
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("the writing child failed")


def count_frames(path):
    n = pos = 0
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        while pos < size:
            f.seek(pos + 4)
            pos += 6 + int.from_bytes(f.read(2), "little")
            n += 1
    return n


def timed_child(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


# Runs the command line in a child that reports its own peak resident memory (KiB).
SPLIT = ("import resource, sys\n"
         "from tarnwick_stream.cli import main\n"
         "code = main(sys.argv[1:])\n"
         "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)\n"
         "sys.exit(code)\n")


def timed_split(framed, outdir):
    start = time.perf_counter()
    res = subprocess.run([sys.executable, "-c", SPLIT, "split", framed, outdir], check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return time.perf_counter() - start, int(res.stderr.split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=1 << 30, help="payload bytes in all")
    ap.add_argument("--dir", default=None, help="where the temporary files go")
    ap.add_argument("--max-flush", type=int, default=200_000,
                    help="largest number of bytes a process flushes at once (frames are "
                         "at most 65530 bytes; small values make many small frames)")
    ap.add_argument("--repeat", type=int, default=2, help="runs of each measurement")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench_split_", dir=args.dir)
    try:
        framed = os.path.join(work, "framed.out")
        t0 = time.perf_counter()
        make_framed(framed, args.size, args.max_flush)
        file_size = os.path.getsize(framed)
        frames = count_frames(framed)
        print(f"framed output: {file_size / 1e6:.0f} MB in {frames} frames, made in "
              f"{time.perf_counter() - t0:.1f} s")
        # The page cache holds the file; the runs alternate so that both meet the same
        # state of the disk's write-back.
        out = os.path.join(work, "out")
        for _ in range(args.repeat):
            copy = timed_child(["cp", framed, os.path.join(work, "copy.out")])
            os.unlink(os.path.join(work, "copy.out"))
            split, peak_kib = timed_split(framed, out)
            outputs = sorted(os.listdir(out))
            total_out = sum(os.path.getsize(os.path.join(out, n)) for n in outputs)
            shutil.rmtree(out)
            print(f"split: {split:.2f} s, {file_size / split / 1e6:.0f} MB/s, peak RSS "
                  f"{peak_kib / 1024:.0f} MiB, {len(outputs)} tapes of "
                  f"{total_out / 1e6:.0f} MB in all; cp of the same file: {copy:.2f} s, "
                  f"{file_size / copy / 1e6:.0f} MB/s")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
