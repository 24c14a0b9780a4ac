#!/usr/bin/env python3
"""A fuzz campaign beyond CI: runs the libFuzzer targets of build-fuzz/ on JOBS workers until
every target has executed RUNS inputs (or one finds a fault), and keeps the tally on disk so
that a stopped campaign goes on where it stood.

  fuzz/campaign.py [--runs N] [--jobs J] [--chunk SECONDS] [--build DIR] [TARGET ...]

Build the targets first (fuzz/run.sh builds them, or cmake --build build-fuzz). Each worker
runs one target for at most a chunk of time; a slow target gets more workers at once (they
share its work corpus build-fuzz/corpus/<target>/). The tally is
<build>/campaign/<target>.json; a finding stops its target, and its input and log stay in
<build>/artifacts/<target>/. Print the table with --report. A second build (--build, e.g. one
configured with -DQV_FUZZ_SANITIZERS=undefined for speed) keeps its own tally and shares the
work corpora of build-fuzz/.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPORA = os.path.join(ROOT, "build-fuzz", "corpus")
BUILD = os.path.join(ROOT, "build-fuzz")
STATE = os.path.join(BUILD, "campaign")
EXECUTED = re.compile(r"stat::number_of_executed_units:\s*(\d+)")
INTERRUPTED = 72  # libFuzzer's exit code when a signal stopped it (its stats are printed)
CRASH_LINE = re.compile(r"(ERROR: |check failed|SUMMARY: |Test unit written to)")


def all_targets():
    names = []
    for folder, _, files in os.walk(os.path.join(ROOT, "fuzz")):
        names += [f[: -len("_fuzz.cpp")] for f in files if f.endswith("_fuzz.cpp")]
    return sorted(names)


RUNNING = set()
STOPPING = threading.Event()


def stop(signum, frame):
    """Stops the campaign: every running target prints its stats and its executions count."""
    STOPPING.set()
    for child in list(RUNNING):
        child.send_signal(signal.SIGINT)


class Target:
    def __init__(self, name, goal):
        self.name = name
        self.goal = goal
        self.path = os.path.join(STATE, name + ".json")
        self.executed = 0
        self.seconds = 0.0
        self.chunks = 0
        self.finding = None
        self.active = 0
        if os.path.exists(self.path):
            with open(self.path) as f:
                saved = json.load(f)
            self.executed, self.seconds = saved["executed"], saved["seconds"]
            self.chunks, self.finding = saved["chunks"], saved.get("finding")
            if self.finding and self.finding.get("exit") == INTERRUPTED:
                self.finding = None  # stopped by hand, not a fault

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"executed": self.executed, "seconds": self.seconds, "chunks": self.chunks,
                       "finding": self.finding}, f)
        os.replace(tmp, self.path)

    def rate(self):
        return self.executed / self.seconds if self.seconds > 0 else 0.0

    def remaining(self):
        return max(0, self.goal - self.executed)

    def done(self):
        return self.finding is not None or self.remaining() == 0

    def left_seconds(self):
        """Estimated work left, shared by the workers already on it (unknown rate first)."""
        if self.rate() == 0:
            return float("inf")
        return self.remaining() / self.rate() / (self.active + 1)


def run_chunk(target, chunk, extra, lock):
    corpus = os.path.join(CORPORA, target.name)
    artifacts = os.path.join(BUILD, "artifacts", target.name)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    seeds = os.path.join(ROOT, "fuzz", "corpus", target.name)
    with lock:
        # Workers on one target split what is left between them.
        runs = max(1, target.remaining() // max(1, target.active))
    log_path = os.path.join(artifacts, "campaign-%d-%d.log" % (os.getpid(), threading.get_ident()))
    cmd = [os.path.join(BUILD, "fuzz", "qv_fuzz_" + target.name), "-runs=%d" % runs,
           "-max_total_time=%d" % chunk, "-timeout=10", "-rss_limit_mb=2048", "-max_len=8192",
           "-print_final_stats=1", "-artifact_prefix=" + artifacts + "/"] + extra + [corpus]
    if os.path.isdir(seeds):
        cmd.append(seeds)
    start = time.monotonic()
    with open(log_path, "w") as log:
        child = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
        with lock:
            RUNNING.add(child)
        rc = child.wait()
        with lock:
            RUNNING.discard(child)
    elapsed = time.monotonic() - start
    with open(log_path, errors="replace") as log:
        text = log.read()
    counts = EXECUTED.findall(text)
    executed = int(counts[-1]) if counts else 0
    with lock:
        target.executed += executed
        target.seconds += elapsed
        target.chunks += 1
        if rc != 0 and not (rc == INTERRUPTED and STOPPING.is_set()):
            lines = [l for l in text.splitlines() if CRASH_LINE.search(l)]
            target.finding = {"exit": rc, "log": log_path, "lines": lines[:6]}
        target.save()
    if target.finding is None:
        os.remove(log_path)
    return rc


def report(targets, out=sys.stdout):
    print("%-18s %12s %9s %8s  %s" % ("target", "executions", "exec/s", "chunks", "state"), file=out)
    for t in targets:
        state = "finding: %s" % t.finding["log"] if t.finding else ("done" if t.done() else "running")
        print("%-18s %12d %9.0f %8d  %s" % (t.name, t.executed, t.rate(), t.chunks, state), file=out)


def main():
    global BUILD, STATE
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10_000_000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--chunk", type=int, default=300, help="seconds a worker stays on one target")
    parser.add_argument("--report", action="store_true", help="print the tally and stop")
    parser.add_argument("--flag", action="append", default=[], help="one more libFuzzer flag")
    parser.add_argument("--build", default=BUILD, help="the fuzz build to run (default build-fuzz)")
    parser.add_argument("targets", nargs="*")
    args = parser.parse_args()
    BUILD = os.path.abspath(args.build)
    STATE = os.path.join(BUILD, "campaign")
    os.makedirs(STATE, exist_ok=True)
    targets = [Target(n, args.runs) for n in (args.targets or all_targets())]
    if args.report:
        report(targets)
        return 0
    for t in targets:
        if not os.path.exists(os.path.join(BUILD, "fuzz", "qv_fuzz_" + t.name)):
            sys.exit("no program for %s: build build-fuzz first (fuzz/run.sh)" % t.name)
    lock = threading.Lock()

    def worker():
        while not STOPPING.is_set():
            with lock:
                if all(t.done() for t in targets):
                    return
                # A target whose rate is known gets one more worker only while the workers on it
                # would not reach the goal within a chunk.
                open_targets = [t for t in targets if not t.done() and (
                    t.active == 0 or (t.rate() > 0 and t.remaining() / t.rate() / t.active > args.chunk))]
                # The target nearest its goal first (unknown rates before all): as many targets
                # as possible reach the goal when the campaign is stopped early.
                target = min(open_targets, key=lambda t: -1 if t.rate() == 0 else t.left_seconds()) \
                    if open_targets else None
                if target:
                    target.active += 1
            if target is None:
                time.sleep(5)
                continue
            try:
                run_chunk(target, args.chunk, args.flag, lock)
            finally:
                with lock:
                    target.active -= 1

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    report(targets)
    return 1 if any(t.finding for t in targets) else 0


if __name__ == "__main__":
    sys.exit(main())
