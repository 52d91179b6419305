# Shared by scripts/soak.sh and scripts/crash-soak.sh (sourced): busy loops that
# keep every core loaded at normal priority while the tests run.

load_pids=()

# One busy loop per core (or $1 loops), in the background.
start_load() {
  for _ in $(seq "${1:-$(nproc)}"); do
    (while :; do :; done) &
    load_pids+=($!)
  done
}

# Ends the loops start_load started; call it from the caller's EXIT trap.
stop_load() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
