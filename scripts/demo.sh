#!/usr/bin/env bash
# A live Redis workload seen through the agent and the local collector:
# builds bm-redis-query, bm-dump and bm-collector, starts a redis-server,
# bm-collector and the agent (capturing on lo as root) on free loopback
# ports, drives redis-benchmark, then prints the page's address and the
# collector's report. With a terminal, everything keeps running until Enter
# so the page can be looked at. Run as root (live capture needs it).
#   scripts/demo.sh [extra bm-collector report options, e.g. --json]
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: live capture needs root" >&2
  exit 1
fi
scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target bm-redis-query bm-dump bm-collector -j"$(nproc)" >/dev/null

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(type=int(sys.argv[1])); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}
port=$(free_port 1)
http_port=$(free_port 1)
udp_port=$(free_port 2)
workdir=$(mktemp -d)
mkdir -p "$workdir/run" "$workdir/lock"
chmod 0700 "$workdir/lock"
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --dir "$workdir" --pidfile "$workdir/redis.pid" --logfile "$workdir/redis.log"
cleanup() {
  [[ -n ${agent_pid:-} ]] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [[ -n ${collector_pid:-} ]] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null || true
  redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
  rm -rf "$workdir"
}
trap cleanup EXIT
for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done

(umask 077 && echo local >"$workdir/api-token")
"$BUILD_DIR"/tools/collector/bm-collector serve --db "$workdir/collector.db" \
  --http "127.0.0.1:$http_port" --udp "127.0.0.1:$udp_port" --run-dir "$workdir/run" \
  --api-token-file "$workdir/api-token" \
  >"$workdir/collector.out" 2>"$workdir/collector.log" &
collector_pid=$!
for _ in $(seq 100); do grep -q listening "$workdir/collector.out" 2>/dev/null && break; sleep 0.1; done

"$BUILD_DIR"/tools/agent/bm-redis-query --config-file= --host-id=1 --api-token=local \
  --api-uri="http://127.0.0.1:$http_port" --aggr-uri="127.0.0.1:$udp_port" \
  --run-dir="$workdir/run" --lock-dir="$workdir/lock" --log-type=stderr \
  --binding="127.0.0.1:$port" --capture-device=lo --sample-interval=1 2>"$workdir/agent.log" &
agent_pid=$!
for _ in $(seq 200); do grep -q "capturing on device lo" "$workdir/agent.log" 2>/dev/null && break; sleep 0.1; done

redis-benchmark -p "$port" -n 20000 -c 20 -t ping,set,get,incr,lpush,lpop,hset,zadd -q >/dev/null
redis-benchmark -p "$port" -n 20000 -c 5 -P 16 -t set,get -q >/dev/null
redis-cli -p "$port" multi >/dev/null
sleep 3

echo "The page: http://127.0.0.1:$http_port/   (Prometheus: http://127.0.0.1:$http_port/metrics)"
echo
"$BUILD_DIR"/tools/collector/bm-collector report --address "127.0.0.1:$http_port" --since 10m "$@"
if [[ -t 0 ]]; then
  echo
  read -r -p "Everything keeps running for the page (bm-collector top --address 127.0.0.1:$http_port in another terminal); Enter stops it. " _
fi
