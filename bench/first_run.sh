#!/usr/bin/env bash
# First start from a fresh clone: how long scripts/run takes to show the workbench, against the
# app's own build (configure + the varek target) in another fresh clone, both on the same cores.
# Run it under Xvfb: scripts/isolated xvfb-run -a dbus-run-session -- bench/first_run.sh [cpus]
# cpus is a taskset list (default "0,1": two cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
work=$(mktemp -d /tmp/varek-first-run-XXXXXX)
trap 'rm -rf "$work"' EXIT

ms() { date +%s%3N; }

git clone -q "$root" "$work/a"
t0=$(ms)
taskset -c "$cpus" bash -c 'cmake -S "$1" -B "$1/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build "$1/build" -j"$(nproc)" --target varek >/dev/null' _ "$work/a"
build_ms=$(($(ms) - t0))

git clone -q "$root" "$work/b"
export HOME=$work/home
mkdir -p "$HOME"
log=$HOME/.local/share/com.norrowfeld.varek.workbench/server.log
t0=$(ms)
taskset -c "$cpus" "$work/b/scripts/run" >"$work/run.log" 2>&1 &
pid=$!
# The workbench has loaded once its page has asked the server for its script.
until grep -qs " GET /app.js " "$log"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$work/run.log" >&2
    exit 1
  fi
  sleep 0.05
done
run_ms=$(($(ms) - t0))
kill "$pid"
wait "$pid" || true

awk -v c="$cpus" -v b="$build_ms" -v r="$run_ms" 'BEGIN {
  printf "cpus %s: app build %.1f s, scripts/run to the workbench %.1f s, difference %+.1f s\n",
    c, b / 1000, r / 1000, (r - b) / 1000 }'
