#!/usr/bin/env python3
"""CPU time per thread name of a running process, read from /proc (run.sh, VK_BENCH_THREADS=1).

  threads.py PROGRAM OUT [GIB]
      waits (at most 10 s) for a process whose first argument is PROGRAM, reads the CPU
      time of each of its threads every 20 ms until it ends, and writes to OUT the
      CPU seconds of each thread name (the threads of one name summed), per GiB
      when GIB is given, and the share of 100 ms windows in which the busiest
      thread of that name was over 90% busy.

Reading /proc costs far less than a profiler and leaves the run's pace as it is;
the figures of a thread that ends before the last read are its last ones read.
"""
import collections
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def find(program):
    for _ in range(1000):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0].decode(errors="replace") == program:
                        return pid
            except OSError:
                pass
        time.sleep(0.01)
    sys.exit(f"no process runs {program}")


def read(pid):
    """{tid: (name, cpu seconds)} of the process's threads, None once it is gone."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        threads[tid] = (name, (int(fields[11]) + int(fields[12])) / TICK)
    return threads


def main():
    program, out = sys.argv[1], sys.argv[2]
    gib = float(sys.argv[3]) if len(sys.argv) > 3 else 0
    pid = find(program)
    last = {}
    window_start, window_cpu = time.monotonic(), {}
    busy_windows, windows = collections.Counter(), collections.Counter()
    while True:
        now = read(pid)
        if not now:
            break
        last.update(now)
        t = time.monotonic()
        if t - window_start >= 0.1:
            # The busiest thread of each name in this window.
            best = {}
            for tid, (tname, cpu) in now.items():
                used = (cpu - window_cpu.get(tid, cpu)) / (t - window_start)
                best[tname] = max(best.get(tname, 0), used)
            for tname, used in best.items():
                windows[tname] += 1
                busy_windows[tname] += used > 0.9
            window_start, window_cpu = t, {tid: cpu for tid, (_, cpu) in now.items()}
        time.sleep(0.02)
    totals, counts = collections.Counter(), collections.Counter()
    for tname, cpu in last.values():
        totals[tname] += cpu
        counts[tname] += 1
    with open(out, "w") as f:
        for tname, cpu in totals.most_common():
            per = f", {cpu / gib:.2f} CPU-s per GiB" if gib else ""
            share = busy_windows[tname] / windows[tname] if windows[tname] else 0
            f.write(f"{tname:16s} x{counts[tname]:<2d} {cpu:6.2f} CPU-s{per}, busiest over 90% in {share:.0%} "
                    f"of 100 ms windows\n")


if __name__ == "__main__":
    main()
