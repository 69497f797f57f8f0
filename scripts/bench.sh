#!/usr/bin/env bash
# The capture path's speed figures, side by side, so one run compares a
# change with its baseline:
#   1. CPU time of bm-redis-report --json against the floor of
#      `tcpdump -r FILE -w /dev/null` on a pipelined and an unpipelined
#      capture of redis-benchmark traffic (medians of RUNS), with peak RSS,
#      and beside it with --key-stats (hot keys and big values) and what
#      counting the keys adds;
#   2. events per CPU-second of the metrics task (10k families, 200 callers,
#      20 verbs);
#   3. live on loopback: redis-benchmark -P 16 at full speed for LIVE_SECONDS
#      with bm-redis-report capturing: libpcap drops, the report's counts
#      against INFO commandstats, and the capture's CPU against redis-server's.
# Run as root (tcpdump and the live capture need it).
#   scripts/bench.sh                      everything
#   BENCH=files|metrics|live scripts/bench.sh   one part
# Environment: BUILD_DIR (build-bench), BUILD_TYPE (Release), WORK_DIR
# (/tmp/bm-bench: the captures are kept there and reused), REQUESTS
# (commands per capture, 1000000), RUNS (5), LIVE_SECONDS (30), BASE_DIR (a
# build directory of the baseline: its bm-redis-report and bm-redis-query run
# on the same captures right before this build's, and the file figures show
# both), JOBS (build jobs, nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
WORK_DIR=${WORK_DIR:-/tmp/bm-bench}
REQUESTS=${REQUESTS:-1000000}
RUNS=${RUNS:-5}
LIVE_SECONDS=${LIVE_SECONDS:-30}
BENCH=${BENCH:-all}

if [[ $(id -u) -ne 0 ]]; then
  echo "bench.sh: tcpdump and live capture need root" >&2
  exit 1
fi
for tool in tcpdump redis-server redis-benchmark redis-cli /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DBM_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD_DIR" --target bm-redis-report bm-redis-query bm_metrics_bench -j"${JOBS:-$(nproc)}" >/dev/null
report="$BUILD_DIR/tools/report/bm-redis-report"
agent="$BUILD_DIR/tools/agent/bm-redis-query"
BASE_DIR=${BASE_DIR:-}
mkdir -p "$WORK_DIR"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

redis_pid=
capture_pid=
start_redis() {
  port=$(free_port)
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
    --logfile "$WORK_DIR/redis.log" &
  redis_pid=$!
  until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
}
stop_all() {
  [[ -n $capture_pid ]] && kill -INT "$capture_pid" 2>/dev/null && wait "$capture_pid" 2>/dev/null || true
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  capture_pid=
  redis_pid=
}
trap stop_all EXIT

# record NAME PIPELINE: a capture of REQUESTS set/get/incr/lpush commands.
record() {
  local name=$1 pipeline=$2 file="$WORK_DIR/$1.pcap"
  if [[ -s $file ]]; then echo "$file"; return; fi
  start_redis
  tcpdump -i lo -s 0 -B 262144 -U -w "$file.tmp" "tcp port $port" 2>"$WORK_DIR/tcpdump.log" &
  capture_pid=$!
  # The benchmark starts once tcpdump listens, so the capture holds every
  # command and every connection's opening.
  for _ in $(seq 100); do grep -q 'listening on' "$WORK_DIR/tcpdump.log" && break; sleep 0.1; done
  redis-benchmark -p "$port" -c 50 -n $((REQUESTS / 4)) -P "$pipeline" -t set,get,incr,lpush -q >/dev/null
  sleep 1
  stop_all
  if grep -q '^0 packets dropped by kernel' "$WORK_DIR/tcpdump.log"; then
    echo "$port" >"$file.port"
    mv "$file.tmp" "$file"
  else
    echo "bench.sh: tcpdump dropped packets while recording $name:" >&2
    cat "$WORK_DIR/tcpdump.log" >&2
    exit 1
  fi
  echo "$file"
}

# cpu CMD...: "user+sys seconds  peak RSS KiB" of one run.
cpu() {
  /usr/bin/time -f '%U %S %M' -o "$WORK_DIR/time.out" "$@" >/dev/null 2>&1
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$WORK_DIR/time.out"
}
# median_cpu CMD...: the median CPU time and RSS over RUNS runs.
median_cpu() {
  for _ in $(seq "$RUNS"); do cpu "$@"; done | sort -n | awk '{ a[NR] = $0 } END { print a[int((NR + 1) / 2)] }'
}

# ratio A B: A / B as "1.23x".
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "n/a" }'; }

files() {
  printf '%-12s %10s %12s %-16s %6s %8s %8s %10s\n' capture commands tcpdump_cpu program build cpu ratio rss_kib
  for spec in unpipelined:1 pipelined:16; do
    local name=${spec%%:*} pipeline=${spec##*:}
    local file
    file=$(record "$name" "$pipeline")
    local p
    p=$(cat "$file.port")
    read -r floor _ < <(median_cpu tcpdump -n -r "$file" -w /dev/null)
    local count
    count=$("$report" --json --binding "127.0.0.1:$p" "$file" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"]["count"])')
    local builds=("this:$BUILD_DIR")
    [[ -n $BASE_DIR ]] && builds=("base:$BASE_DIR" "this:$BUILD_DIR")
    for b in "${builds[@]}"; do
      local label=${b%%:*} dir=${b#*:} cpu rss
      read -r cpu rss < <(median_cpu "$dir/tools/report/bm-redis-report" --json --binding "127.0.0.1:$p" "$file")
      printf '%-12s %10s %12s %-16s %6s %8s %8s %10s\n' "$name" "$count" "$floor" "bm-redis-report" "$label" \
        "$cpu" "$(ratio "$cpu" "$floor")" "$rss"
      # The agent's dry run over the file.
      read -r cpu rss < <(median_cpu "$dir/tools/agent/bm-redis-query" --config-file= --dump-file="$file" \
        --binding="127.0.0.1:$p" --dry-run --fetch-config=false --log-type=stderr --lock-dir="$WORK_DIR" \
        --run-dir="$WORK_DIR" --api-token=bench --host-id=1)
      printf '%-12s %10s %12s %-16s %6s %8s %8s %10s\n' "$name" "$count" "$floor" "agent --dry-run" "$label" \
        "$cpu" "$(ratio "$cpu" "$floor")" "$rss"
    done
  done
}

metrics() {
  "$BUILD_DIR/src/metrics/bench/bm_metrics_bench" --benchmark_filter='BM_SampleMetricsTask' \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    print("%-40s %12.0f events per CPU-second" % (b["name"], b["task_events_per_cpu_s"]))'
}

# ticks PID: the process's user+system clock ticks so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

live() {
  start_redis
  "$report" --json --device lo --binding "127.0.0.1:$port" >"$WORK_DIR/live.json" 2>"$WORK_DIR/live.log" &
  capture_pid=$!
  # The load starts once the capture is active and filtered.
  for _ in $(seq 100); do grep -q 'capturing on lo' "$WORK_DIR/live.log" && break; sleep 0.1; done
  redis-cli -p "$port" config resetstat >/dev/null
  local r0 c0 r1 c1
  r0=$(ticks "$redis_pid")
  c0=$(ticks "$capture_pid")
  timeout -s INT "$LIVE_SECONDS" redis-benchmark -p "$port" -c 50 -P 16 -l -t set,get -q >/dev/null 2>&1 || true
  r1=$(ticks "$redis_pid")
  c1=$(ticks "$capture_pid")
  sleep 1
  redis-cli -p "$port" info commandstats >"$WORK_DIR/commandstats.txt"
  kill -INT "$capture_pid"
  wait "$capture_pid" || true
  capture_pid=
  grep -v 'capturing on lo' "$WORK_DIR/live.log" >&2 || true
  python3 - "$WORK_DIR/live.json" "$WORK_DIR/commandstats.txt" "$((r1 - r0))" "$((c1 - c0))" <<'EOF'
import json, re, sys
report = json.load(open(sys.argv[1]))
theirs = {}
for line in open(sys.argv[2]):
    m = re.match(r"cmdstat_(\w+):calls=(\d+)", line)
    if m:
        theirs[m.group(1)] = int(m.group(2))
redis_ticks, capture_ticks = int(sys.argv[3]), int(sys.argv[4])
packets = report["packets"]
print("live: libpcap dropped %d, interface dropped %d" % (packets["dropped"], packets["if_dropped"]))
for verb in ("set", "get"):
    ours = report["verbs"].get(verb, {}).get("count", 0)
    print("  %-4s report %10d  commandstats %10d  %s" % (verb, ours, theirs.get(verb, 0),
          "equal" if ours == theirs.get(verb, 0) else "DIFFERENT"))
print("  CPU: capture %.2f s, redis-server %.2f s, ratio %.2f (target at most 0.25)" % (
    capture_ticks / 100.0, redis_ticks / 100.0, capture_ticks / max(redis_ticks, 1)))
EOF
}

case $BENCH in
  files) files ;;
  metrics) metrics ;;
  live) live ;;
  all) files; metrics; live ;;
  *) echo "bench.sh: BENCH is files, metrics, live or all" >&2; exit 2 ;;
esac
