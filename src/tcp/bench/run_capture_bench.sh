#!/bin/sh
# Records redis-benchmark traffic on loopback (pipelined and not) with
# tcpdump against a redis-server started here, then times a bare libpcap
# read loop against the capture and stream path over that file.
#
#   run_capture_bench.sh BUILD_DIR [WORK_DIR] [REQUESTS]
#
# Needs root (tcpdump on lo), redis-server, redis-benchmark and tcpdump.
set -eu
build=${1:?usage: run_capture_bench.sh BUILD_DIR [WORK_DIR] [REQUESTS]}
work=${2:-/tmp/bm_tcp_capture_bench}
requests=${3:-400000}
mkdir -p "$work"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
file="$work/redis_benchmark_$port.pcap"

redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --logfile "$work/redis.log" &
redis_pid=$!
tcpdump_pid=
cleanup() {
  [ -n "$tcpdump_pid" ] && kill "$tcpdump_pid" 2>/dev/null || true
  kill "$redis_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM
until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done

tcpdump -i lo -s 0 -B 65536 -U -w "$file" "tcp port $port" 2>"$work/tcpdump.log" &
tcpdump_pid=$!
sleep 1
# Not pipelined, then pipelined: many connections, several commands.
redis-benchmark -p "$port" -c 50 -n "$requests" -t set,get,incr,lpush,lpop -q | tr '\r' '\n' | grep "per second"
redis-benchmark -p "$port" -c 50 -n "$((requests * 4))" -P 16 -t set,get,incr,lpush,lpop -q | tr '\r' '\n' |
  grep "per second"
sleep 1
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" 2>/dev/null || true
tcpdump_pid=
tail -3 "$work/tcpdump.log"
ls -l "$file"

"$build/src/tcp/bench/bm_tcp_capture_bench" "$file" 127.0.0.1 "$port" 5
