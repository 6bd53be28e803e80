#!/usr/bin/env bash
# First start from a fresh clone: how long scripts/run takes to show the workbench, against the
# app's own build (configure + the bundle target: the app, its web-process extension, the bundle)
# in another fresh clone, on the same cores. The two alternate (A B, then B A, ...) so that a
# change in the machine's load hits both alike.
# Run it under Xvfb: scripts/isolated xvfb-run -a dbus-run-session -- bench/first_run.sh [cpus] [rounds]
# cpus is a taskset list (default "0,1": two cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
rounds=${2:-2}
work=$(mktemp -d /tmp/varek-first-run-XXXXXX)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ms() { date +%s%3N; }

# The app's own build in a fresh clone; prints ms.
app_build() {
  local dir=$work/build-$1
  git clone -q "$root" "$dir"
  local t0
  t0=$(ms)
  taskset -c "$cpus" bash -c 'cmake -S "$1" -B "$1/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$1/build" -j"$(nproc)" --target varek_bundle >/dev/null' _ "$dir"
  echo $(($(ms) - t0))
  rm -rf "$dir"
}

# scripts/run in a fresh clone until the workbench has loaded (its page has asked the server for
# its script); prints "total-ms after-build-ms".
first_run() {
  local dir=$work/run-$1
  git clone -q "$root" "$dir"
  local home=$dir.home
  mkdir -p "$home"
  # The server's log is in the app's data folder, whose name the build writes (product.env).
  local log=
  local t0 built=
  t0=$(ms)
  HOME=$home taskset -c "$cpus" "$dir/scripts/run" >"$dir.log" 2>&1 &
  pid=$!
  until [ -n "$log" ] && grep -qs " GET /app.js " "$log"; do
    if [ -z "$log" ] && [ -f "$dir/build/product.env" ]; then
      log=$home/.local/share/$(. "$dir/build/product.env" && echo "$VAREK_APP_ID")/server.log
    fi
    if [ -z "$built" ] && grep -qs "^built " "$dir.log"; then built=$(ms); fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$dir.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  local done_at
  done_at=$(ms)
  kill "$pid"
  wait "$pid" || true
  pid=
  echo $((done_at - t0)) $((done_at - ${built:-$done_at}))
  rm -rf "$dir" "$home"
}

for ((i = 1; i <= rounds; i++)); do
  if ((i % 2)); then
    b=$(app_build "$i")
    read -r r after < <(first_run "$i")
  else
    read -r r after < <(first_run "$i")
    b=$(app_build "$i")
  fi
  awk -v c="$cpus" -v b="$b" -v r="$r" -v a="$after" 'BEGIN {
    printf "cpus %s: app build %.1f s, scripts/run to the workbench %.1f s (%+.1f s; %.1f s of it after the build)\n",
      c, b / 1000, r / 1000, (r - b) / 1000, a / 1000 }'
done
