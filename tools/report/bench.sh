#!/usr/bin/env bash
# Throughput and memory of bm-redis-report against tcpdump on the same file.
#
# Starts a redis-server on a free loopback port, captures with tcpdump on lo
# while redis-benchmark sends at least 1 million commands (without and with
# pipelining), then times reading the capture with
#   tcpdump -n -r FILE -w /dev/null
#   bm-redis-report --json FILE
# (each ROUNDS times, alternating; the best and the median wall time are
# printed) and reports the peak RSS of the report (/usr/bin/time -v). It
# also checks the report's command count against the server's INFO
# commandstats, and shows that the report's memory does not grow with the
# file by reading it twice in one run.
#
# Run as root (live capture). Environment: BUILD_DIR (default build),
# REQUESTS (per benchmark run, default 300000), ROUNDS (default 3),
# KEEP=1 to keep the capture file.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [[ $(id -u) -ne 0 ]]; then
  echo "bench.sh: capturing on lo needs root" >&2
  exit 1
fi
BUILD_DIR=${BUILD_DIR:-build}
REQUESTS=${REQUESTS:-300000}
ROUNDS=${ROUNDS:-3}
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target bm-redis-report -j2 >/dev/null
report=$BUILD_DIR/tools/report/bm-redis-report

workdir=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
capture=$workdir/bench.pcap
cleanup() {
  [[ -n ${tcpdump_pid:-} ]] && kill "$tcpdump_pid" 2>/dev/null || true
  redis-cli -p "$port" shutdown nosave >/dev/null 2>&1 || true
  if [[ ${KEEP:-0} == 1 ]]; then echo "capture kept: $capture"; else rm -rf "$workdir"; fi
}
trap cleanup EXIT

redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --dir "$workdir" --pidfile "$workdir/redis.pid" --logfile "$workdir/redis.log"
for _ in $(seq 50); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.1; done

tcpdump -i lo -s 0 -B 262144 -w "$capture" "tcp port $port" 2>"$workdir/tcpdump.err" &
tcpdump_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$workdir/tcpdump.err" && break; sleep 0.1; done

redis-cli -p "$port" config resetstat >/dev/null
echo "== workload: 2 x $REQUESTS set,get without pipelining; 3 x $REQUESTS set,get,incr with -P 16"
redis-benchmark -p "$port" -n "$REQUESTS" -t set,get -q | tr "\r" "\n" | grep "per second"
redis-benchmark -p "$port" -n "$REQUESTS" -t set,get,incr -P 16 -q | tr "\r" "\n" | grep "per second"
sleep 1
kill -INT "$tcpdump_pid"
wait "$tcpdump_pid" || true
tcpdump_pid=
grep -E "captured|dropped" "$workdir/tcpdump.err" | sed 's/^/tcpdump: /'
server_calls=$(redis-cli -p "$port" info commandstats |
  awk -F'[:=,]' '/^cmdstat_(set|get|incr|config)[:|]/ { n += $3 } END { print n }')

size=$(stat -c %s "$capture")
packets=$(tcpdump -n -r "$capture" 2>/dev/null | wc -l)
echo "capture: $packets packets, $((size / 1048576)) MiB"

# Wall seconds of one run of a command, its CPU seconds (user + system) and
# its peak RSS in KiB.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$workdir/time" "$@" >"$workdir/out" 2>"$workdir/err"
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$workdir/time"
}

declare -a tcpdump_times report_times tcpdump_cpus report_cpus
report_rss=0
for round in $(seq "$ROUNDS"); do
  read -r t c _ < <(measure tcpdump -n -r "$capture" -w /dev/null)
  tcpdump_times+=("$t")
  tcpdump_cpus+=("$c")
  read -r t c rss < <(measure "$report" --binding "127.0.0.1:$port" --json "$capture")
  report_times+=("$t")
  report_cpus+=("$c")
  ((rss > report_rss)) && report_rss=$rss
  echo "round $round: tcpdump ${tcpdump_times[-1]} s (cpu ${tcpdump_cpus[-1]} s)," \
    "bm-redis-report $t s (cpu $c s, peak RSS $((rss / 1024)) MiB)"
done
cp "$workdir/out" "$workdir/report.json"

stats() {  # best and median of the arguments
  printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s\n", v[1], v[int((NR + 1) / 2)] }'
}
read -r tcpdump_best tcpdump_median < <(stats "${tcpdump_times[@]}")
read -r report_best report_median < <(stats "${report_times[@]}")
read -r tcpdump_cpu _ < <(stats "${tcpdump_cpus[@]}")
read -r report_cpu _ < <(stats "${report_cpus[@]}")

counted=$(python3 -c '
import json, sys
j = json.load(open(sys.argv[1]))
print(sum(j["verbs"].get(v, {}).get("count", 0) for v in ("set", "get", "incr", "config")))' "$workdir/report.json")

read -r _ _ twice_rss < <(measure "$report" --binding "127.0.0.1:$port" --json "$capture" "$capture")

echo
echo "== results"
echo "commands: server counted $server_calls (set, get, incr, config), report counted $counted"
echo "tcpdump -r -w /dev/null: best $tcpdump_best s, median $tcpdump_median s"
echo "bm-redis-report --json:  best $report_best s, median $report_median s"
echo "cpu (best): tcpdump $tcpdump_cpu s, bm-redis-report $report_cpu s"
python3 -c '
import sys
b, r, bc, rc = map(float, sys.argv[1:])
print("ratio: wall %.2fx, cpu %.2fx" % (r / b if b else float("inf"), rc / bc if bc else float("inf")))' \
  "$tcpdump_best" "$report_best" "$tcpdump_cpu" "$report_cpu"
echo "report peak RSS: $((report_rss / 1024)) MiB for the file, $((twice_rss / 1024)) MiB for the file read twice"
