#!/usr/bin/env bash
# A whole first install of many resources from nginx on a loopback port, against the
# limit client (LimitClient: the same resource files over as many keep-alive
# connections into memory, each MD5 checked and written while the next one arrives,
# the bytes written into one file, its write-back started as they come, and synced
# once after the last write) and against curl --parallel fetching them into
# files (then md5sum over them). Per
# connection count (the update manager's HTTPMaxConnections, the limit client's
# connections and curl's --parallel-max alike) it runs rounds of all three, the order
# reversed from round to round, each timed by the same span of nginx's access log
# (the first resource request's start to the last one's end); the install is checked
# complete (CheckInstall) after every run of the update manager, and every run of each
# client must show in the access log each resource requested once, whole. Prints each round,
# then per count the ratios of the request spans, the time the whole run takes beside
# its span, the minor page faults per MiB and the peak memory.
#
# The served files live in memory (VK_BENCH_SERVE_DIR, /dev/shm by default): the patch
# server is another machine, and here the install's device flushes would hold up
# nginx's reads of content pages the machine dropped from its cache meanwhile. Every
# client starts the same way: the run before it leaves its output, which is removed
# and synced just before the client starts (a run of the limit client, not counted,
# comes first), and the update manager runs as a player has it, without debug
# sections (it hashes its own file at start).
#
#   bench/install/run.sh BUILD_FOLDER        (a RelWithDebInfo build with -DVK_BENCH=ON; the targets are built)
#   VK_BENCH_RESOURCES   resources (default 20000)
#   VK_BENCH_BYTES       their total size in bytes (default 1 GiB)
#   VK_BENCH_CONNECTIONS connection counts (default "5 16")
#   VK_BENCH_ROUNDS      rounds per count (default 5)
#   VK_BENCH_KEEP        1: keep the temporary folder
#   VK_BENCH_PERF        1: record the update manager with perf (perf-N-R.data in the folder)
#   VK_BENCH_THREADS     1: print the update manager's CPU time per thread name (threads.py)
#   VK_BENCH_SERVE_DIR   where the served files go (default /dev/shm; the work folder when it lacks room)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: bench/install/run.sh BUILD_FOLDER}" && pwd)
count=${VK_BENCH_RESOURCES:-20000}
total=${VK_BENCH_BYTES:-1073741824}
rounds=${VK_BENCH_ROUNDS:-5}
figures=$root/bench/install/figures.py

cmake --build "$build" -j3 --target UpdateManager GameStandIn ContentGen CheckInstall LimitClient >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vk-bench-install.XXXXXX")
serve=""
# nginx's workers drop to an unprivileged user when started by root: they must read the tree.
chmod 755 "$work"
. "$root/scripts/lib/loopback.sh"
nginx_pid=""
cleanup() {
  stop_nginx
  if [ "${VK_BENCH_KEEP:-0}" = 1 ]; then
    echo "Kept $work ${serve:+and $serve}"
  else
    rm -rf "$work" ${serve:+"$serve"}
  fi
}
trap cleanup EXIT

# The served files with room to spare; else in the work folder with the rest.
serve_parent=${VK_BENCH_SERVE_DIR:-/dev/shm}
serve_need=$((total + 256 * 1024 * 1024))
if [ -d "$serve_parent" ] && [ "$(df -B1 --output=avail "$serve_parent" | tail -n 1)" -ge "$serve_need" ]; then
  serve=$(mktemp -d "$serve_parent/vk-bench-serve.XXXXXX")
  chmod 755 "$serve"
  content=$serve/content
  need=$((total * 2 + 256 * 1024 * 1024))
else
  echo "Not enough room in $serve_parent for the served files: they stay in $work"
  content=$work/content
  need=$((total * 3 + 256 * 1024 * 1024))
fi
# Two outputs at a time at most: the one of the run before and the current one.
free=$(df -B1 --output=avail "$work" | tail -n 1)
if [ "$free" -lt "$need" ]; then
  echo "Not enough free space in $work: $free bytes, need $need" >&2
  exit 1
fi

# The update manager as a player has it: its symbols kept, its debug sections left out.
mkdir -p "$work/bin"
objcopy --strip-debug "$build/UpdateManager/UpdateManager" "$work/bin/UpdateManager"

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

echo "Generating $count resources, $total bytes, in $content"
"$build/tools/ContentGen/ContentGen" "$work/install.scenario" "$content" --base-url "$base" \
  --define "GAME=$build/tools/GameStandIn/GameStandIn" >/dev/null
chmod -R a+rX "$content/server"

start_nginx "${serve:-$work}" "$port" "$content/server" "  log_format bench '\$msec \$request_time \$status \$body_bytes_sent \$uri';
  access_log ${serve:-$work}/nginx/logs/access.log bench buffer=256k flush=1s;
  sendfile on;
  keepalive_requests 100000;"

access=${serve:-$work}/nginx/logs/access.log
results=$work/results.jsonl
# The access log is written every second: after a run, its lines are all there once this returned.
log_lines() {
  sleep 1.5
  wc -l <"$access"
}

# What the run before left (kept for the start of the next one; see the top).
leftover=()
clear_leftover() {
  if [ ${#leftover[@]} -gt 0 ]; then rm -rf "${leftover[@]}"; fi
  leftover=()
  sync
}

# run_um CONNECTIONS ROUND: the update manager into a fresh install, headless, login mode; then CheckInstall.
run_um() {
local connections=$1 round=$2 install log status from to
# A fresh folder every run: a kept one (VK_BENCH_KEEP) has its own name.
install=$work/install-$connections-$round
rm -rf "$install"
make_install "$install" "$content/client" "$build" "$root"
# The connection count of this run, where the server's configuration cannot replace it.
sed -i "s|<HTTPMaxConnections>[0-9]*</HTTPMaxConnections>|<HTTPMaxConnections>$connections</HTTPMaxConnections>|" \
  "$install/LocalConfig.xml.local"
grep -q "<HTTPMaxConnections>$connections</HTTPMaxConnections>" "$install/LocalConfig.xml.local"
from=$(log_lines)
log=$work/UpdateManager-$connections-$round.log
echo "Round $round: the update manager with $connections connections (log in $log)"
um=("$work/bin/UpdateManager" -username bench -password bench)
if [ "${VK_BENCH_PERF:-0}" = 1 ]; then
  um=(perf record -k mono -a -e sched:sched_switch -g -o "/tmp/offcpu-$connections-$round.data" -- "${um[@]}")
fi
clear_leftover
sampler=""
if [ "${VK_BENCH_THREADS:-0}" = 1 ]; then
  python3 "$root/bench/install/threads.py" "$work/bin/UpdateManager" "$work/threads-$connections-$round.txt" \
    "$(awk "BEGIN { print $total / 2^30 }")" &
  sampler=$!
fi
set +e
(
  cd "$install"
  echo "bench: start $EPOCHREALTIME"
  env HOME="$install/home" XDG_CONFIG_HOME="$install/.config" XDG_DATA_HOME="$install/.local/share" \
    XDG_CACHE_HOME="$install/.cache" VK_GAME_STANDIN_RECORD="$install/GameStandIn.record" \
    VK_WINDOW_BACKEND=headless \
    timeout --signal=TERM --kill-after=10 900 /usr/bin/time -f '%e %M %R' -o "$work/um.time" "${um[@]}" 2>&1
  echo "bench: exit $? $EPOCHREALTIME"
) | while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$log"
status=$(tail -n 1 "$log" | cut -d" " -f4)
if [ -n "$sampler" ]; then
  wait "$sampler"
  echo "CPU time per thread of the update manager:"
  cat "$work/threads-$connections-$round.txt"
fi
set -e
if [ "$status" != 0 ] || [ ! -s "$install/GameStandIn.record" ]; then
  echo "The update manager ended with status $status without starting the game; the last lines of the log:"
  tail -n 25 "$log"
  return 1
fi
to=$(log_lines)
if ! "$build/tools/EndToEnd/CheckInstall" "$install" "$content/expected.txt" >"$work/check.txt"; then
  echo "The install is not complete:"
  head -n 25 "$work/check.txt"
  return 1
fi
read -r whole peak faults <"$work/um.time"
python3 "$figures" run um "$results" "$access" "$from" "$to" "$connections" "$round" "${expected[@]}" whole="$whole" \
  peak_kb="$peak" faults="$faults" start="$(awk '/bench: start/ { print $4; exit }' "$log")" \
  end="$(awk '/bench: exit/ { print $5 }' "$log" | tail -n 1)"
if [ "$round" = 1 ]; then python3 "$figures" timeline "$log" "$results" "$connections" "$round"; fi
if [ "${VK_BENCH_KEEP:-0}" != 1 ]; then leftover+=("$install"); fi
}

# run_limit CONNECTIONS ROUND: the limit client (it checks every body's MD5 itself).
run_limit() {
local connections=$1 round=$2 from to line
from=$(log_lines)
echo "Round $round: the limit client with $connections connections"
clear_leftover
line=$("$build/bench/install/LimitClient" "$base" "$work/resources.txt" "$connections" "$work/limit.out")
to=$(log_lines)
leftover+=("$work/limit.out")
python3 "$figures" run limit "$results" "$access" "$from" "$to" "$connections" "$round" "${expected[@]}" \
  wall="$(echo "$line" | awk '{ print $6 }')" cpu="$(echo "$line" | awk '{ print $8 }')" \
  faults="$(echo "$line" | awk '{ print $10 }')" sync="$(echo "$line" | awk '{ print $12 }')"
}

# run_curl CONNECTIONS ROUND: curl --parallel into files, then md5sum over them.
run_curl() {
local connections=$1 round=$2 from to start curl_end md5_end bad
from=$(log_lines)
echo "Round $round: curl --parallel --parallel-max $connections over $(wc -l <"$work/resources.txt") files"
clear_leftover
mkdir -p "$work/curl"
start=$EPOCHREALTIME
curl -sS -f --no-progress-meter --noproxy '*' --parallel --parallel-max "$connections" --create-dirs -K "$work/curl.config"
curl_end=$EPOCHREALTIME
(cd "$work/curl" && tr '\n' '\0' <"$work/resources.txt" | xargs -0 md5sum) >"$work/curl.md5"
md5_end=$EPOCHREALTIME
to=$(log_lines)
# Each resource file is named by its MD5: check what curl and md5sum made of it.
bad=$(awk '{ n = split($2, p, "/"); name = p[n - 2] p[n - 1] p[n]; if ($1 != name) bad++ } END { print bad + 0 }' "$work/curl.md5")
if [ "$bad" != 0 ]; then echo "curl fetched $bad files whose MD5 is not their name" >&2; return 1; fi
leftover+=("$work/curl")
python3 "$figures" run curl "$results" "$access" "$from" "$to" "$connections" "$round" "${expected[@]}" \
  wall="$(awk "BEGIN { print $curl_end - $start }")" md5="$(awk "BEGIN { print $md5_end - $start }")"
}

(cd "$content/server" && find rdb/res -type f | sort) >"$work/resources.txt"
# Every client fetches each resource once, whole: the access log must show just that.
expected=(expected_requests="$(wc -l <"$work/resources.txt")"
  expected_bytes="$(cd "$content/server" && tr '\n' '\0' <"$work/resources.txt" | xargs -0 stat -c %s |
    awk '{ s += $1 } END { print s + 0 }')")
while read -r path; do
  printf 'url = "%s%s"\noutput = "%s/curl/%s"\n' "$base" "$path" "$work" "$path"
done <"$work/resources.txt" >"$work/curl.config"
: >"$results"
echo "Load before: $(uptime)"
# A first round would start on memory no run used before; one run of the limit client,
# not counted, leaves what every later client finds.
echo "Warm-up: the limit client once (not counted)"
"$build/bench/install/LimitClient" "$base" "$work/resources.txt" 5 "$work/limit.out" >/dev/null
leftover+=("$work/limit.out")
for connections in ${VK_BENCH_CONNECTIONS:-5 16}; do
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then order="um limit curl"; else order="curl limit um"; fi
    for kind in $order; do "run_$kind" "$connections" "$round"; done
  done
done
echo "Load after: $(uptime)"
python3 "$figures" summary "$results"
