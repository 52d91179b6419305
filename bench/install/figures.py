#!/usr/bin/env python3
"""Figures of the install benchmark (run.sh), from nginx's access log and the runs' records.

  figures.py run KIND RESULTS ACCESS_LOG FROM TO CONNECTIONS ROUND [KEY=VALUE ...]
      appends one run to RESULTS (a JSON line): the request span of the resource
      requests logged in lines FROM..TO of the access log, and the KEY=VALUE figures.
      With expected_requests and expected_bytes among them, the run fails unless it
      made exactly that many resource requests and was sent exactly those bytes.
  figures.py timeline UM_LOG RESULTS CONNECTIONS ROUND
      prints the timeline of that round's update manager from its time-stamped log.
  figures.py summary RESULTS
      prints the rounds and the ratios of every connection count.

The access log's lines are "msec request_time status bytes uri"; a request starts at
msec - request_time. Only resource requests (/rdb/res/) count.
"""
import json
import re
import statistics
import sys


def span(log, first, last):
    lines = open(log).read().splitlines()[first:last]
    starts, ends, size, bad = [], [], 0, 0
    for line in lines:
        msec, rtime, status, sent, uri = line.split()
        if uri.startswith("/rdb/res/"):
            starts.append(float(msec) - float(rtime))
            ends.append(float(msec))
            size += int(sent)
            bad += status != "200"
    if not starts:
        sys.exit(f"no resource requests in lines {first}..{last} of {log}")
    return {"first": min(starts), "last": max(ends), "span": max(ends) - min(starts), "requests": len(starts),
            "bytes": size, "not_200": bad}


def run(argv):
    kind, results, log, first, last, connections, round_ = argv[:7]
    record = {"kind": kind, "connections": int(connections), "round": int(round_)}
    record.update(span(log, int(first), int(last)))
    for pair in argv[7:]:
        key, _, value = pair.partition("=")
        record[key] = float(value)
    if record["not_200"]:
        sys.exit(f"{kind}: {record['not_200']} resource requests were not answered with 200")
    for key in ("requests", "bytes"):
        expected = record.get("expected_" + key)
        if expected is not None and record[key] != int(expected):
            sys.exit(f"{kind}: {record[key]} resource {key} in the access log, {int(expected)} expected")
    with open(results, "a") as out:
        out.write(json.dumps(record) + "\n")


def timeline(um_log, results, connections, round_):
    um = [r for r in map(json.loads, open(results)) if r["kind"] == "um" and r["connections"] == int(connections)
          and r["round"] == int(round_)][0]
    first, last = um["first"], um["last"]
    marks, start = [], None
    for line in open(um_log):
        stamp, _, text = line.partition(" ")
        t = float(stamp)
        start = t if start is None else start
        for key, name in (("bench: start", "update manager started"), ("Downloaded '", None),
                          ("Downloading new:", "resources queued"), ("Created new rdbdata", "data file created"),
                          ("Sound: ", "patching done"), ("Launch Path", "game started"),
                          ("bench: exit", "update manager ended")):
            if text.startswith(key):
                label = name or "downloaded " + re.split(r"[\\/]", text.strip().rstrip("'"))[-1]
                marks.append((t, label))
    print("Timeline of the update manager (seconds from its first log line):")
    for t, label in sorted(marks + [(first, "first resource request"), (last, "last resource request served")]):
        print(f"  {t - start:8.2f}  {label}")


def summary(results):
    runs = [json.loads(line) for line in open(results)]
    for connections in sorted({r["connections"] for r in runs}):
        mine = [r for r in runs if r["connections"] == connections]
        rounds = sorted({r["round"] for r in mine})
        ratios, curl_ratios, overheads, faults, limit_faults, peaks = [], [], [], [], [], []
        befores, afters, syncs, durable_ratios = [], [], [], []
        print(f"\n==== {connections} connections, {len(rounds)} rounds ====")
        for n in rounds:
            by = {r["kind"]: r for r in mine if r["round"] == n}
            um, limit, curl = by["um"], by["limit"], by["curl"]
            mib = um["bytes"] / 2**20
            ratio = um["span"] / limit["span"]
            ratios.append(ratio)
            curl_ratios.append(um["span"] / curl["span"])
            overheads.append(um["whole"] - um["span"])
            befores.append(um["first"] - um["start"])
            afters.append(um["end"] - um["last"])
            faults.append(um["faults"] / mib)
            limit_faults.append(limit["faults"] / (limit["bytes"] / 2**20))
            # Both made durable: the update manager up to its end, the limit client up to its one sync.
            syncs.append(limit["sync"])
            durable_ratios.append((um["end"] - um["first"]) / (limit["span"] + limit["sync"]))
            peaks.append(um["peak_kb"] / 1024)
            order = "update manager first" if n % 2 else "curl first"
            print(f"round {n} ({order}): request span: update manager {um['span']:.2f} s, limit client "
                  f"{limit['span']:.2f} s, curl {curl['span']:.2f} s (with md5sum after it {curl['md5']:.2f} s); "
                  f"ratio to the limit client {ratio:.2f}, to curl {um['span'] / curl['span']:.2f}")
            print(f"  limit client: its sync after the last write {limit['sync']:.2f} s; first request to the durable "
                  f"end, update manager / limit client {durable_ratios[-1]:.2f}")
            print(f"  update manager: whole run {um['whole']:.2f} s ({um['first'] - um['start']:.2f} s before the first "
                  f"request, {um['end'] - um['last']:.2f} s after the last), {um['requests']} requests, {mib:.1f} MiB, "
                  f"minor faults per MiB {um['faults'] / mib:.1f} (limit client "
                  f"{limit['faults'] / (limit['bytes'] / 2**20):.1f}), peak memory {um['peak_kb'] / 1024:.1f} MiB")
        print(f"Ratio request span / limit client: {max(ratios):.2f}")
        print(f"Median ratio request span / limit client: {statistics.median(ratios):.2f}")
        print(f"Median ratio request span / curl: {statistics.median(curl_ratios):.2f}")
        print(f"Median whole run - request span: {statistics.median(overheads):.2f} s (before the first request "
              f"{statistics.median(befores):.2f} s, after the last {statistics.median(afters):.2f} s)")
        print(f"Median sync of the limit client after its last write: {statistics.median(syncs):.2f} s")
        print(f"Median ratio first request to durable end / limit client: {statistics.median(durable_ratios):.2f}")
        print(f"Median minor faults per MiB: update manager {statistics.median(faults):.1f}, "
              f"limit client {statistics.median(limit_faults):.1f}")
        print(f"Largest peak memory of the update manager: {max(peaks):.1f} MiB")


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "run":
        run(sys.argv[2:])
    elif command == "timeline":
        timeline(*sys.argv[2:6])
    elif command == "summary":
        summary(sys.argv[2])
    else:
        sys.exit(__doc__)
