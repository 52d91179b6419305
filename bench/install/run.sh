#!/usr/bin/env bash
# A whole first install of many resources from nginx on a loopback port, against curl
# --parallel fetching the same resource files with as many connections, and against curl
# followed by md5sum over what it fetched, in one run; once per connection count (the
# update manager's HTTPMaxConnections and curl's --parallel-max alike). Prints, per
# count, the times, the ratios and the update manager's peak memory, then a summary of
# the ratios of all counts.
#
#   bench/install/run.sh BUILD_FOLDER        (a RelWithDebInfo build; the targets are built)
#   VK_BENCH_RESOURCES   resources (default 20000)
#   VK_BENCH_BYTES       their total size in bytes (default 1 GiB)
#   VK_BENCH_CONNECTIONS connection counts (default "5 16")
#   VK_BENCH_KEEP        1: keep the temporary folder
#   VK_BENCH_PERF        1: record the update manager with perf (perf-N.data in the folder)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: bench/install/run.sh BUILD_FOLDER}" && pwd)
count=${VK_BENCH_RESOURCES:-20000}
total=${VK_BENCH_BYTES:-1073741824}

cmake --build "$build" -j3 --target UpdateManager GameStandIn ContentGen >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-install.XXXXXX")
# nginx's workers drop to an unprivileged user when started by root: they must read the tree.
chmod 755 "$work"
. "$root/scripts/lib/loopback.sh"
nginx_pid=""
cleanup() {
  stop_nginx
  if [ "${VK_BENCH_KEEP:-0}" = 1 ]; then echo "Kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The content, one install and one curl copy at a time (each is removed after its figures).
need=$((total * 3 + 256 * 1024 * 1024))
free=$(df -B1 --output=avail "$work" | tail -n 1)
if [ "$free" -lt "$need" ]; then
  echo "Not enough free space in $work: $free bytes, need $need" >&2
  exit 1
fi

port=$(free_port)
base="http://127.0.0.1:$port/"

# The scenario: sizes spread around the mean (half to one and a half of it), one seed each.
python3 - "$work/install.scenario" "$count" "$total" <<'PY'
import sys
path, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
mean = total // count
with open(path, "w") as f:
    f.write("patch-version 1.0.0\nfolder Bench\nuniverse-addr 127.0.0.1:5000\n")
    for knob, value in (("HTTPMaxConnections", 5), ("HTTPMaxRetries", 3), ("HTTPRetryDelayUnitMs", 1000), ("HTTPStallTimeoutMs", 10000),
                        ("InstanceLockRetryMs", 200), ("ProcessIdPollMs", 200), ("ProcessIdGraceMs", 1000)):
        f.write(f"knob {knob} {value}\n")
    f.write("client Halvane.exe file ${GAME}\n")
    sizes = [mean // 2 + (i * 7919) % (mean + 1) for i in range(count)]
    sizes[-1] += total - sum(sizes)
    for i, size in enumerate(sizes):
        f.write(f"resource 1:{i + 1} random {max(size, 1)} {i + 1}\n")
    f.write("bundle Base mandatory " + " ".join(f"1:{i + 1}" for i in range(count)) + "\n")
PY

echo "Generating $count resources, $total bytes, in $work"
"$build/tools/ContentGen/ContentGen" "$work/install.scenario" "$work/content" --base-url "$base" \
  --define "GAME=$build/tools/GameStandIn/GameStandIn" >/dev/null
chmod -R a+rX "$work/content/server"

start_nginx "$work" "$port" "$work/content/server" "  log_format bench '\$msec \$request_time \$status \$body_bytes_sent \$uri';
  access_log $work/nginx/logs/access.log bench buffer=256k flush=1s;
  sendfile on;
  keepalive_requests 100000;"

# run_at CONNECTIONS: the update manager into a fresh install, then curl, then the figures.
run_at() {
local connections=$1 install log status bad mark start curl_end md5_end first_line
first_line=$(wc -l <"$work/nginx/logs/access.log")
# ---- The update manager: a fresh install folder, headless, login mode ----
install=$work/install-$connections
make_install "$install" "$work/content/client" "$build" "$root"
sync
# The connection count of this run, where the server's configuration cannot replace it.
sed -i "s|<HTTPMaxConnections>[0-9]*</HTTPMaxConnections>|<HTTPMaxConnections>$connections</HTTPMaxConnections>|" \
  "$install/LocalConfig.xml.local"
grep -q "<HTTPMaxConnections>$connections</HTTPMaxConnections>" "$install/LocalConfig.xml.local"
log=$work/UpdateManager-$connections.log
echo "Running the update manager with $connections connections (log in $log)"
um=("$build/UpdateManager/UpdateManager" -username bench -password bench)
if [ "${VK_BENCH_PERF:-0}" = 1 ]; then
  um=(perf record -g -o "$work/perf-$connections.data" -- "${um[@]}")
fi
set +e
(
  cd "$install"
  echo "bench: start $EPOCHREALTIME"
  env HOME="$install/home" XDG_CONFIG_HOME="$install/.config" XDG_DATA_HOME="$install/.local/share" \
    XDG_CACHE_HOME="$install/.cache" VK_GAME_STANDIN_RECORD="$install/GameStandIn.record" \
    VK_WINDOW_BACKEND=headless \
    timeout --signal=TERM --kill-after=10 900 /usr/bin/time -f '%e %M' -o "$work/um-$connections.time" "${um[@]}" 2>&1
  echo "bench: exit $? $EPOCHREALTIME"
) | while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$log"
status=$(tail -n 1 "$log" | cut -d" " -f4)
set -e
if [ "$status" != 0 ] || [ ! -s "$install/GameStandIn.record" ]; then
  echo "The update manager ended with status $status without starting the game; the last lines of the log:"
  tail -n 25 "$log"
  return 1
fi
sync
sleep 1.5  # the access log is flushed every second

# ---- curl: the same resource files, with as many connections ----
mkdir -p "$work/curl"
while read -r path; do
  printf 'url = "%s%s"\noutput = "%s/curl/%s"\n' "$base" "$path" "$work" "$path"
done <"$work/resources.txt" >"$work/curl.config"
mark=$(wc -l <"$work/nginx/logs/access.log")
echo "Running curl --parallel --parallel-max $connections over $(wc -l <"$work/resources.txt") files"
start=$EPOCHREALTIME
curl -sS -f --no-progress-meter --parallel --parallel-max "$connections" --create-dirs -K "$work/curl.config"
curl_end=$EPOCHREALTIME
(cd "$work/curl" && tr '\n' '\0' <"$work/resources.txt" | xargs -0 md5sum) >"$work/curl.md5"
md5_end=$EPOCHREALTIME
# Each resource file is named by its MD5: check what curl and md5sum made of it.
bad=$(awk '{ n = split($2, p, "/"); name = p[n - 2] p[n - 1] p[n]; if ($1 != name) bad++ } END { print bad + 0 }' "$work/curl.md5")
if [ "$bad" != 0 ]; then echo "curl fetched $bad files whose MD5 is not their name" >&2; return 1; fi

# ---- Figures ----
python3 - "$work" "$mark" "$start" "$curl_end" "$md5_end" "$total" "$connections" "$log" "$first_line" <<'PY'
import sys, re
work, mark, start, curl_end, md5_end, total = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:6]), int(sys.argv[6])
connections, um_log, first_line = int(sys.argv[7]), sys.argv[8], int(sys.argv[9])
elapsed, peak_kb = open(f"{work}/um-{connections}.time").read().split()[-2:]

def resource_span(lines):
    starts, ends, size = [], [], 0
    for line in lines:
        msec, rtime, status, sent, uri = line.split()
        if uri.startswith("/rdb/res/"):
            starts.append(float(msec) - float(rtime))
            ends.append(float(msec))
            size += int(sent)
    return min(starts), max(ends), len(starts), size

log = open(f"{work}/nginx/logs/access.log").read().splitlines()
um_first, um_last, um_requests, um_bytes = resource_span(log[first_line:mark])

# The update manager's own timeline, from the time stamps of its log lines.
marks = []
first = None
for line in open(um_log):
    stamp, _, text = line.partition(" ")
    t = float(stamp)
    if first is None: first = t
    for key, name in (("bench: start", "update manager started"), ("Downloaded '", None), ("Downloading new:", "resources queued"),
                      ("Created new rdbdata", "data file created"), ("Sound: ", "patching done"),
                      ("Launch Path", "game started"), ("bench: exit", "update manager ended")):
        if text.startswith(key):
            label = name or "downloaded " + re.split(r"[\\\\/]", text.strip().rstrip("'"))[-1]
            marks.append((t, label))
um_whole = float(elapsed)
# The end of the phase: the patching-done sound (its line is logged when it cannot play), else the game start.
ends = [t for t, label in marks if label == "patching done"] or [t for t, label in marks if label == "game started"]
um_phase = ends[0] - um_first
curl_time = curl_end - start
curl_md5 = md5_end - start
print()
print(f"==== {connections} connections ====")
print(f"Resources: {um_requests} requests, {um_bytes / 2**20:.1f} MiB (generated: {total / 2**20:.1f} MiB)")
print(f"Update manager, whole run:                {um_whole:8.2f} s   peak memory (VmHWM) {int(peak_kb) / 1024:.1f} MiB")
print(f"Update manager, first resource request")
print(f"  to patching done (download phase):      {um_phase:8.2f} s   ({um_bytes / 2**20 / um_phase:.0f} MiB/s)")
print(f"  to the last resource request served:    {um_last - um_first:8.2f} s")
print(f"curl --parallel:                          {curl_time:8.2f} s   ({um_bytes / 2**20 / curl_time:.0f} MiB/s)")
print(f"curl --parallel, then md5sum:             {curl_md5:8.2f} s")
print(f"Ratio download phase / curl:              {um_phase / curl_time:8.2f}")
print(f"Ratio download phase / curl + md5sum:     {um_phase / curl_md5:8.2f}")
print(f"Ratio resource requests span / curl:     {(um_last - um_first) / curl_time:8.2f}")
print(f"Ratio whole run / curl:                   {um_whole / curl_time:8.2f}")
print()
print("Timeline of the update manager (seconds from its first log line):")
events = sorted(marks + [(um_first, "first resource request"), (um_last, "last resource request served")])
for t, label in events:
    print(f"  {t - first:8.2f}  {label}")
with open(f"{work}/summary.txt", "a") as summary:
    summary.write(f"{connections:3d} connections: download phase / curl {um_phase / curl_time:5.2f}, "
                  f"/ curl + md5sum {um_phase / curl_md5:5.2f}, whole run / curl {um_whole / curl_time:5.2f} "
                  f"(phase {um_phase:.2f} s, curl {curl_time:.2f} s, whole {um_whole:.2f} s)\n")
PY
if [ "${VK_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$install" "$work/curl"; fi
}

(cd "$work/content/server" && find rdb/res -type f | sort) >"$work/resources.txt"
: >"$work/summary.txt"
for connections in ${VK_BENCH_CONNECTIONS:-5 16}; do
  run_at "$connections"
done
echo
echo "Summary (one run each):"
cat "$work/summary.txt"
