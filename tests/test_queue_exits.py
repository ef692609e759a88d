"""Drains and exits: producers that record while a drain pauses the queue wait for the
resume (within a bound), the exit hook gives up on an output that accepts no bytes and
says what was lost, close() and drain() stay interruptible, and values recorded during
interpreter shutdown are counted aloud."""
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _tarnwick_stream_debug as ts
from children import child_env
from readers import read_all
from tapes import chain


def test_values_recorded_while_another_thread_drains_are_not_lost(tmp_path):
    path = tmp_path / "drains.tape"
    fw, _, q, record = chain(path, worker_wait_timeout_ms=1)
    stop = threading.Event()
    recorded = [0]

    def produce():
        while not stop.is_set():
            record(recorded[0])
            recorded[0] += 1

    producer = threading.Thread(target=produce)
    producer.start()
    for _ in range(20):
        time.sleep(0.02)
        q.drain()
        time.sleep(0.005)
        q.resume()
    stop.set()
    producer.join(60)
    assert not producer.is_alive()
    q.close()
    fw.close()
    assert q.dropped_values == 0
    assert read_all(path) == list(range(recorded[0]))


def test_a_drain_that_is_never_resumed_holds_producers_for_a_bounded_time(tmp_path):
    fw, _, q, record = chain(tmp_path / "never.tape")
    record("before")
    q.drain()
    record("by the drainer")  # its own thread: given up at once
    assert q.dropped_values == 1
    done = threading.Event()

    def produce():
        for i in range(50):
            record(i)
        done.set()

    t = threading.Thread(target=produce)
    t.start()
    t.join(60)
    assert done.is_set()
    # The first value waited out the bound, the rest of the pause is given up at once.
    assert q.dropped_values == 51
    q.close()
    fw.close()
    assert read_all(tmp_path / "never.tape") == ["before"]


@pytest.mark.parametrize("ending", ["resume", "close", "disable"])
def test_producers_waiting_for_a_resume_are_released_by_the_next_lifecycle_step(tmp_path,
                                                                                ending):
    path = tmp_path / "released.tape"
    fw, _, q, record = chain(path)
    q.drain()
    started = threading.Event()
    results = []

    def produce():
        started.set()
        results.append(record("waited"))

    t = threading.Thread(target=produce)
    t.start()
    started.wait(10)
    time.sleep(0.2)
    assert t.is_alive()  # waiting for the resume, not given up
    if ending == "resume":
        q.resume()
    elif ending == "close":
        q.close()
    else:
        ts.ObjectWriter(q).disable()
    t.join(10)
    assert not t.is_alive() and results == [None]
    q.close()
    fw.close()
    if ending == "resume":
        assert read_all(path) == ["waited"] and q.dropped_values == 0
    else:
        assert read_all(path) == [] and q.dropped_values == 1


# An output that accepts no bytes: a FIFO or a datagram socket whose reader never reads.
STUCK_OUTPUT = textwrap.dedent("""
    import os, pickle, signal, socket, sys, threading, time
    import _tarnwick_stream_debug as ts
    kind, ending, path = sys.argv[1:4]
    if kind == "fifo":
        os.mkfifo(path)
        keep = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    else:
        keep = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        keep.bind(path)
    fw = ts.FramedWriter(path)
    q = ts.Queue(ts.Persister(fw, pickle.dumps), worker_wait_timeout_ms=1)
    record = ts.ObjectWriter(q)
    for i in range(400):
        record(bytes([i % 256]) * 3000)
    time.sleep(0.3)
    if ending == "disable":
        record.disable()
    elif ending == "interrupted close":
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            q.close()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    print("main returns", flush=True)
""")


@pytest.mark.parametrize("ending", ["return from main", "disable", "interrupted close"])
@pytest.mark.parametrize("kind", ["fifo", "socket"])
def test_exit_gives_up_on_an_output_that_accepts_no_bytes(tmp_path, kind, ending):
    proc = subprocess.run([sys.executable, "-c", STUCK_OUTPUT, kind, ending,
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "main returns"
    if ending == "interrupted close":
        assert "interrupted" in proc.stdout
    lines = [line for line in proc.stderr.splitlines() if "not written" in line]
    assert len(lines) == 1, proc.stderr
    values = int(lines[0].split("giving up with ")[1].split()[0])
    assert 0 < values <= 400


SHUTDOWN_RECORDING = textwrap.dedent("""
    import pickle, sys
    import _tarnwick_stream_debug as ts
    fw = ts.FramedWriter(sys.argv[1], raw=True)
    q = ts.Queue(ts.Persister(fw, pickle.dumps))
    record = ts.ObjectWriter(q)

    class Late:
        # Keeps the writer alive until the interpreter clears the module, after the
        # exit hook has stopped the queue.
        def __init__(self, record):
            self.record = record
        def __del__(self):
            self.record("late", 1)

    late = Late(record)
    record("early")
""")


def test_values_recorded_during_interpreter_shutdown_are_counted_aloud(tmp_path):
    path = tmp_path / "late.tape"
    proc = subprocess.run([sys.executable, "-c", SHUTDOWN_RECORDING, str(path)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert read_all(path) == ["early"]
    lines = [line for line in proc.stderr.splitlines() if "shutdown" in line]
    assert len(lines) == 1 and lines[0].startswith("vostrel: 2 values"), proc.stderr


RECORD_INTO_A_STUCK_WRITER = textwrap.dedent("""
    import os, pickle, signal, sys, threading
    import _tarnwick_stream_debug as ts
    kind, wait, path = sys.argv[1:4]
    if kind == "persister":
        # a named pipe whose reader never reads: the writer thread blocks in its write
        os.mkfifo(path)
        keep = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        target = ts.Persister(ts.FramedWriter(path, raw=True), pickle.dumps)
    else:
        class Stuck:  # a Python target whose first write never returns
            def write_object(self, obj):
                threading.Event().wait()
            def __getattr__(self, name):
                return lambda *args: None
        target = Stuck()
    q = ts.Queue(target, queue_capacity=1024)
    record = ts.ObjectWriter(q)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    if wait == "resume":
        # drained by another thread: this thread's call waits for the resume (a few
        # seconds at most)
        drainer = threading.Thread(target=q.drain)
        drainer.start()
        drainer.join()
    recorded = 0
    try:
        while True:
            record(("x" * 100, recorded))
            recorded += 1
    except KeyboardInterrupt:
        print("interrupted", recorded > 0 if wait == "room" else recorded == 0, flush=True)
    os._exit(0)
""")


@pytest.mark.parametrize("wait", ["room", "resume"])
@pytest.mark.parametrize("kind", ["persister", "python"])
def test_a_waiting_record_call_is_interrupted_by_ctrl_c(tmp_path, kind, wait):
    # The writer thread is stuck, so the ring fills and the recording thread waits for
    # room (no push_fail_callback), or the queue is drained and the first call waits for
    # the resume: Ctrl-C reaches it as KeyboardInterrupt from the call, and it is not
    # taken for a stall that disables recording.
    proc = subprocess.run([sys.executable, "-c", RECORD_INTO_A_STUCK_WRITER, kind, wait,
                           str(tmp_path / "out")], capture_output=True, text=True,
                          timeout=20, env=child_env())
    assert proc.stdout == "interrupted True\n", proc.stderr
    assert "stalled" not in proc.stderr
