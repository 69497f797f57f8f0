#!/usr/bin/env bash
# Captures a live Redis workload on loopback and prints its report:
# starts a redis-server on a free port, captures its traffic with
# bm-redis-report while redis-benchmark drives it, then prints the workload
# per query digest. Run as root (live capture needs it).
#   scripts/demo.sh [extra bm-redis-report options, e.g. --json]
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: live capture needs root" >&2
  exit 1
fi
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target bm-redis-report -j"$(nproc)" >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
workdir=$(mktemp -d)
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --dir "$workdir" --pidfile "$workdir/redis.pid" --logfile "$workdir/redis.log"
cleanup() {
  [[ -n ${report_pid:-} ]] && kill "$report_pid" 2>/dev/null || true
  redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
  rm -rf "$workdir"
}
trap cleanup EXIT
for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done

"$BUILD_DIR"/tools/report/bm-redis-report --device lo --binding "127.0.0.1:$port" "$@" >"$workdir/report.out" &
report_pid=$!
sleep 1

redis-benchmark -p "$port" -n 20000 -c 20 -t ping,set,get,incr,lpush,lpop,hset,zadd -q >/dev/null
redis-benchmark -p "$port" -n 20000 -c 5 -P 16 -t set,get -q >/dev/null
redis-cli -p "$port" multi >/dev/null
sleep 1

kill -INT "$report_pid"
wait "$report_pid" || true
report_pid=
cat "$workdir/report.out"
