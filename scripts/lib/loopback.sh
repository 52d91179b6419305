# Shared by scripts/run.sh and bench/install/run.sh (sourced): a free loopback port,
# nginx serving a folder on it, and a fresh install folder for the update manager.

# Prints a free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# start_nginx WORK PORT ROOT [HTTP_LINES]: nginx in the foreground of a background job,
# its files below WORK/nginx, serving ROOT on 127.0.0.1:PORT. HTTP_LINES go into the
# http block. Sets nginx_pid and returns once the port answers (at most 10 s).
start_nginx() {
  local work=$1 port=$2 root=$3 extra=${4:-}
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
$extra
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
NGINX
  local nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  local code
  for _ in $(seq 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/" || true)
    if [ "$code" != 000 ]; then return 0; fi
    sleep 0.1
  done
  echo "nginx did not answer on port $port" >&2
  return 1
}

# Stops the nginx of start_nginx, if it runs.
stop_nginx() {
  if [ -n "${nginx_pid:-}" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
}

# make_install INSTALL CLIENT BUILD ROOT: a fresh install folder from the generated
# client skeleton, with the per-user folders inside it and the interface movies.
make_install() {
  local install=$1 client=$2 build=$3 root=$4 movies
  mkdir -p "$install/home" "$install/.config" "$install/.local/share" "$install/.cache"
  cp -a "$client/." "$install/"
  # The interface movies belong to the program, not to the patch content.
  # They go where the banner step stores the banner images (Data/GUI/Default/Flash/Banners/),
  # which is also where the movie URL builder finds GUI/Default/Flash (the "Data" search path).
  for movies in "$build/UpdateManager/Data/GUI/Default/Flash" "$root/UpdateManager/Movies"; do
    if ls "$movies"/*.swf >/dev/null 2>&1; then
      mkdir -p "$install/Data/GUI/Default/Flash"
      cp -a "$movies"/*.swf "$install/Data/GUI/Default/Flash/"
      break
    fi
  done
}
