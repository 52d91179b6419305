#!/usr/bin/env bash
# The main job: installs what is needed, builds the update manager, generates the
# sample patch content, serves it with nginx on a loopback port and runs the
# update manager against it in a fresh install folder, ending with the game
# stand-in started. Everything of the run stays in one temporary folder.
#
#   scripts/run.sh [BUILD_FOLDER]
#   VK_RUN_SCENARIO   scenario file (default tools/ContentGen/samples/demo.scenario)
#   VK_RUN_TIMEOUT    seconds the update manager may take (default 300)
#   VK_RUN_LOGIN      1: start with the login arguments even with a display
#
# With DISPLAY set the window is shown and the program is started as a player
# starts it, without the login arguments: the licence comes first, and I Accept
# (or Play) starts the game. Headless it runs in login mode and ends by itself.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
scenario=${VK_RUN_SCENARIO:-$root/tools/ContentGen/samples/demo.scenario}
limit=${VK_RUN_TIMEOUT:-300}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)" --target UpdateManager GameStandIn ContentGen CheckInstall

work=$(mktemp -d "${TMPDIR:-/tmp}/vk-run.XXXXXX")
# nginx's workers drop to an unprivileged user when started by root: they must read the tree.
chmod 755 "$work"
. "$root/scripts/lib/loopback.sh"
nginx_pid=""
trap stop_nginx EXIT

port=$(free_port)
base="http://127.0.0.1:$port/"

"$build/tools/ContentGen/ContentGen" "$scenario" "$work/content" --base-url "$base" \
  --define "GAME=$build/tools/GameStandIn/GameStandIn"
chmod -R a+rX "$work/content/server"

start_nginx "$work" "$port" "$work/content/server" "  access_log $work/nginx/logs/access.log;"
echo "Serving $work/content/server on $base (nginx process $nginx_pid, logs in $work/nginx/logs)"

# The fresh install, with the per-user folders inside it.
install=$work/install
make_install "$install" "$work/content/client" "$build" "$root"

backend=headless
login=(-username demo -password demo)
if [ -n "${DISPLAY:-}" ]; then
  backend=x11
  if [ "${VK_RUN_LOGIN:-0}" != 1 ]; then login=(); fi
fi
record=$install/GameStandIn.record
echo "Running the update manager in $install ($backend window$([ ${#login[@]} = 0 ] && echo ', no login: press I Accept or Play when done')); log in $work/UpdateManager.log"
set +e
(
  cd "$install"
  env HOME="$install/home" XDG_CONFIG_HOME="$install/.config" XDG_DATA_HOME="$install/.local/share" \
    XDG_CACHE_HOME="$install/.cache" VK_GAME_STANDIN_RECORD="$record" \
    $([ "$backend" = headless ] && echo VK_WINDOW_BACKEND=headless) \
    timeout --signal=TERM --kill-after=10 "$limit" "$build/UpdateManager/UpdateManager" ${login[@]+"${login[@]}"}
) >"$work/UpdateManager.log" 2>&1
status=$?
set -e
stop_nginx
echo "The update manager ended with status $status"

# The end state against the generator's expectation: client files by MD5 and every
# resource read back from the installed database.
set +e
"$build/tools/EndToEnd/CheckInstall" "$install" "$work/content/expected.txt"
checked=$?
set -e
echo "(expected end state in $work/content/expected.txt)"
echo "Requests served: $(wc -l <"$work/nginx/logs/access.log") (in $work/nginx/logs/access.log)"
if [ -s "$record" ]; then
  echo "The game stand-in was started; its record is $record"
  exit $((checked == 0 ? 0 : 1))
fi
echo "The game stand-in was not started (no $record); the last lines of the log:"
tail -n 25 "$work/UpdateManager.log"
exit 1
