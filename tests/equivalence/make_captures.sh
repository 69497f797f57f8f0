#!/usr/bin/env bash
# Records the two benchmark captures of the equivalence test (redis-benchmark
# against a redis-server on loopback, pipelined -P 16 and unpipelined, 4000
# commands each) and then the expected outputs of every capture from the
# build given (run it on the build whose outputs are the reference).
#   tests/equivalence/make_captures.sh BUILD_DIR [--keep-captures]
# Needs root (tcpdump), redis-server, redis-benchmark, redis-cli.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?build directory}
out=tests/equivalence/testdata
mkdir -p "$out"

if [[ ${2:-} != --keep-captures ]]; then
  work=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
  for spec in pipelined:16 unpipelined:1; do
    name=bench_${spec%%:*}
    pipeline=${spec##*:}
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --logfile "$work/redis.log" &
    redis=$!
    until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
    tcpdump -i lo -s 0 -U -w "$work/$name.pcap" "tcp port $port" 2>"$work/tcpdump.log" &
    dump=$!
    until grep -q 'listening on' "$work/tcpdump.log"; do sleep 0.1; done
    redis-benchmark -p "$port" -c 4 -n 1000 -r 100 -P "$pipeline" -t set,get,incr,lpush -q >/dev/null
    # The last replies and the closing segments reach the capture.
    sleep 1
    kill -INT "$dump"; wait "$dump" || true
    kill "$redis"; wait "$redis" || true
    grep -q '^0 packets dropped by kernel' "$work/tcpdump.log" || { cat "$work/tcpdump.log"; exit 1; }
    cp "$work/$name.pcap" "$out/$name.pcap"
    echo "$port" >"$out/$name.pcap.port"
  done
fi
python3 tests/equivalence/equivalence.py --build "$build" --record
