#!/usr/bin/env bash
# The Debian packages end to end, as root on a Debian 12 machine without the
# packages: builds them from this tree (dpkg-buildpackage), checks them with
# lintian (no error or warning), installs them, checks what the maintainer
# scripts made (users, the shared socket group, the helper's group, mode
# and file capability, the configuration's mode), verifies the installed
# units (systemd-analyze verify and security), then runs each unit's
# ExecStart as the unit would (scripts/unit-exec.py: its user, groups and
# capabilities) against a redis-server: the collector; the agent in
# capability mode; the agent through the packaged helper with no capability
# of its own, under which redis-benchmark's commands reach the collector in
# exactly the numbers of the server's INFO commandstats; and the agent
# refused its capture three ways (no capability and no helper, the helper
# unit with no_new_privs, and with an empty bounding set), each saying
# why. Finally purges the packages and checks that nothing is left: no
# user or group, no file, no file capability.
#   scripts/package-test.sh      (about 4 minutes on 4 cores, 3 of them the build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ $(id -u) -ne 0 ]]; then
  echo "package-test.sh: installing packages and capturing need root" >&2
  exit 1
fi
scripts/install-deps.sh

packages=(bm-redis-query bm-collector bm-redis-report)
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "package-test.sh: $p is installed on this machine; purge it first" >&2
    exit 1
  fi
done
for u in bm-redis-query bm-collector; do
  if getent passwd "$u" >/dev/null || getent group "$u" >/dev/null; then
    echo "package-test.sh: user or group $u exists already; this test makes and removes it" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/bm-package-test.XXXXXX)
chmod 0755 "$work"
pids=()
redis_port=
fail() {
  echo "package-test.sh: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n $redis_port ]] && redis-cli -p "$redis_port" shutdown nosave >/dev/null 2>&1 || true
  if ((rc != 0)); then
    for f in "$work"/*.log "$work"/*.out /var/log/brindlemoss/*.log; do
      [[ -f $f ]] && { echo "--- $f"; tail -n 40 "$f"; }
    done
    # Leave the machine as it was found.
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf /run/brindlemoss /run/bm-redis-query
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

# Waits until the command succeeds, for at most $1 seconds.
eventually() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}
free_port() {
  python3 -c 'import socket,sys; s=socket.socket(type=int(sys.argv[1])); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}

# ---- Build and lintian -------------------------------------------------------
step "building the packages"
start=$SECONDS
mkdir "$work/src"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude='./obj-*' --exclude=./test-artifacts \
  --exclude=./debian/.debhelper --exclude='./debian/bm-*/' --exclude=./debian/tmp -cf - . | tar -C "$work/src" -xf -
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
  fail "dpkg-buildpackage failed"
echo "   built in $((SECONDS - start)) s: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
step "lintian"
lintian --fail-on error,warning "$work"/*.changes 2>&1 | grep -v 'running with root privileges' | tee "$work/lintian.out" ||
  true
lintian --fail-on error,warning "$work"/*.changes >/dev/null 2>&1 || fail "lintian reports errors or warnings"

# ---- Install -----------------------------------------------------------------
step "installing"
debs=()
for p in "${packages[@]}"; do debs+=("$work/${p}_"*_*.deb); done
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 ||
  fail "apt-get install failed"

getent passwd bm-redis-query >/dev/null || fail "no user bm-redis-query"
getent passwd bm-collector >/dev/null || fail "no user bm-collector"
id -nG bm-redis-query | tr ' ' '\n' | grep -qx bm-collector || fail "bm-redis-query is not in group bm-collector"
helper=/usr/lib/bm-redis-query/bm-dump
[[ $(stat -c '%a %U %G' "$helper") == "750 root bm-redis-query" ]] || fail "$helper: $(stat -c '%a %U %G' "$helper")"
getcap "$helper" | grep -q 'cap_net_raw=ep' || fail "$helper has no cap_net_raw file capability: $(getcap "$helper")"
conf=/etc/brindlemoss/bm-redis-query.conf
[[ $(stat -c '%a %U %G' "$conf") == "640 root bm-redis-query" ]] || fail "$conf: $(stat -c '%a %U %G' "$conf")"
[[ $(stat -c '%a %U %G' /var/lib/bm-collector) == "750 bm-collector bm-collector" ]] || fail "/var/lib/bm-collector"
for prog in /usr/sbin/bm-redis-query "$helper" /usr/bin/bm-collector /usr/bin/bm-redis-report; do
  "$prog" --version | grep -q "version" || fail "$prog --version"
done
for page in man8/bm-redis-query.8 man8/bm-dump.8 man1/bm-collector.1 man1/bm-redis-report.1; do
  [[ -f /usr/share/man/$page.gz ]] || fail "no man page $page"
done

step "the units: systemd-analyze verify and security"
units=(bm-redis-query.service bm-redis-query-helper.service bm-collector.service)
thresholds=(25 60 20)  # exposure x10; the helper unit gives up what a file capability needs
for i in "${!units[@]}"; do
  u=/lib/systemd/system/${units[$i]}
  out=$(systemd-analyze verify "$u" 2>&1) || fail "systemd-analyze verify $u: $out"
  [[ -z $out ]] || fail "systemd-analyze verify $u: $out"
  systemd-analyze security --offline=true --threshold="${thresholds[$i]}" "$u" >"$work/security.out" 2>&1 ||
    fail "$u: exposure above ${thresholds[$i]}: $(tail -n 1 "$work/security.out")"
  echo "   ${units[$i]}: $(tail -n 1 "$work/security.out" | sed 's/.*level for [^:]*: //')"
done

# ---- Run the units -------------------------------------------------------------
step "running the collector's unit, then the agent's in both modes, against a redis-server"
redis_port=$(free_port 1)
http_port=$(free_port 1)
udp_port=$(free_port 2)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --dir "$work" --pidfile "$work/redis.pid" --logfile "$work/redis.log"
eventually 10 redis-cli -p "$redis_port" ping >/dev/null || fail "redis-server did not start"

# The collector, on free ports (the unit's own arguments first: later ones win).
scripts/unit-exec.py /lib/systemd/system/bm-collector.service \
  --http "127.0.0.1:$http_port" --udp "127.0.0.1:$udp_port" >"$work/collector.out" 2>"$work/collector.log" &
pids+=($!)
collector_pid=$!
eventually 20 grep -q "listening http://" "$work/collector.out" || fail "the collector did not start"
token_file=/var/lib/bm-collector/api-token
[[ -s $token_file ]] || fail "the collector made no API token"

# The agent's configuration, as an operator would write it.
host_id=7
cat >"$conf" <<CONF
{
  "host-id": "$host_id",
  "api-token": "$(cat "$token_file")",
  "binding": "127.0.0.1:$redis_port",
  "api-uri": "http://127.0.0.1:$http_port"
}
CONF
log=/var/log/brindlemoss/bm-redis-query_$host_id.log

# Refusals: each ends the agent at once with a message saying what is missing.
refused() {  # name, expected text, command...
  local name=$1 want=$2
  shift 2
  local rc=0
  timeout 60 "$@" >"$work/$name.out" 2>&1 || rc=$?
  ((rc != 0 && rc != 124)) || fail "$name: the agent did not end with an error (status $rc)"
  grep -qF "$want" "$work/$name.out" "$log" 2>/dev/null || fail "$name: no \"$want\" in what the agent said"
  echo "   $name: refused (status $rc): $want"
}
refused no-capability "capturing needs CAP_NET_RAW" \
  setpriv --reuid=bm-redis-query --regid=bm-redis-query --init-groups --inh-caps=-all \
  /usr/sbin/bm-redis-query --log-type=stderr
sed 's/^NoNewPrivileges=no$/NoNewPrivileges=yes/' /lib/systemd/system/bm-redis-query-helper.service >"$work/nnp.service"
refused helper-no-new-privs "the pcap helper ended before its capture began" \
  scripts/unit-exec.py "$work/nnp.service" --log-type=stderr
sed 's/^CapabilityBoundingSet=.*$/CapabilityBoundingSet=/' /lib/systemd/system/bm-redis-query-helper.service \
  >"$work/nobound.service"
refused helper-empty-bounding-set "the helper needs CAP_NET_RAW as a file capability" \
  scripts/unit-exec.py "$work/nobound.service" --log-type=stderr

cap_eff() { awk '/^CapEff:/ {print $2}' "/proc/$1/status"; }
stop() {  # pid: SIGTERM, then its end
  kill "$1"
  wait "$1" || true
}

# Capability mode: the agent holds CAP_NET_RAW and nothing else.
rm -f "$log"  # the agent makes its own
scripts/unit-exec.py /lib/systemd/system/bm-redis-query.service >"$work/agent-capability.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
eventually 60 grep -qs "capturing on device" "$log" || fail "capability mode: no capture began"
[[ $(cap_eff "$agent_pid") == 0000000000002000 ]] || fail "capability mode: CapEff $(cap_eff "$agent_pid")"
echo "   capability mode: capturing, CapEff $(cap_eff "$agent_pid")"
stop "$agent_pid"

# Helper mode: the agent holds nothing, its helper CAP_NET_RAW.
rm -f "$log"  # the agent makes its own
scripts/unit-exec.py /lib/systemd/system/bm-redis-query-helper.service >"$work/agent-helper.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
eventually 60 grep -qs "capturing on device any through the pcap helper" "$log" || fail "helper mode: no capture began"
helper_pid=$(pgrep -P "$agent_pid" -x bm-dump) || fail "helper mode: no bm-dump under the agent"
[[ $(cap_eff "$agent_pid") == 0000000000000000 ]] || fail "helper mode: the agent's CapEff $(cap_eff "$agent_pid")"
[[ $(cap_eff "$helper_pid") == 0000000000002000 ]] || fail "helper mode: the helper's CapEff $(cap_eff "$helper_pid")"
echo "   helper mode: capturing; CapEff agent $(cap_eff "$agent_pid"), helper $(cap_eff "$helper_pid")"

redis-benchmark -p "$redis_port" -n 20000 -c 20 -t set,get,incr,lpush,hset -q >/dev/null
redis-benchmark -p "$redis_port" -n 20000 -c 5 -P 16 -t set,get -q >/dev/null

# The server's own count per command (INFO's own calls and the readiness
# PINGs before the capture left out) against the collector's per verb.
counts_match() {
  python3 - "$redis_port" "$http_port" "$host_id" "$work/counts" <<'PY'
import re, subprocess, sys, urllib.request
port, http, host, out = sys.argv[1:]
info = subprocess.run(["redis-cli", "-p", port, "INFO", "commandstats"], capture_output=True, text=True).stdout
server = {}
for m in re.finditer(r"^cmdstat_([^:|]+)(?:\|[^:]*)?:calls=(\d+)", info, re.M):
    if m.group(1) not in ("info", "ping"):
        server[m.group(1)] = server.get(m.group(1), 0) + int(m.group(2))
text = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % http, timeout=5).read().decode()
seen = {}
for m in re.finditer(r'^bm_verb_queries_total\{host="%s",verb="([^"]*)"\} (\S+)$' % host, text, re.M):
    if m.group(1) not in ("info", "ping"):
        seen[m.group(1)] = int(float(m.group(2)))
open(out, "w").write("server %s\ncollector %s\n" % (sorted(server.items()), sorted(seen.items())))
sys.exit(0 if server and server == seen else 1)
PY
}
eventually 60 counts_match ||
  fail "the collector's counts differ from INFO commandstats: $(cat "$work/counts")"
echo "   counts equal INFO commandstats: $(sed -n 's/^server //p' "$work/counts")"

# The collector's own user shares its group with the agent's user: the
# agent trusts its metrics-link socket.
if grep -q "refusing metrics agent socket" "$log"; then
  fail "the agent refused the collector's metrics link: $(grep -m1 "refusing metrics agent socket" "$log")"
fi

stop "$agent_pid"
stop "$collector_pid"
pids=()
# What the service manager removes when the units stop.
rm -rf /run/brindlemoss /run/bm-redis-query

# ---- Purge -------------------------------------------------------------------
step "purging"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >"$work/purge.log" 2>&1 || fail "apt-get purge failed"
left=()
for u in bm-redis-query bm-collector; do
  getent passwd "$u" >/dev/null && left+=("user $u")
  getent group "$u" >/dev/null && left+=("group $u")
done
for f in /etc/brindlemoss /var/lib/bm-collector /var/log/brindlemoss /var/lock/brindlemoss /usr/lib/bm-redis-query \
  /usr/sbin/bm-redis-query /usr/bin/bm-collector /usr/bin/bm-redis-report /usr/share/doc/bm-redis-query \
  /usr/share/doc/bm-collector /usr/share/doc/bm-redis-report /lib/systemd/system/bm-redis-query.service \
  /lib/systemd/system/bm-redis-query-helper.service /lib/systemd/system/bm-collector.service; do
  [[ -e $f ]] && left+=("$f")
done
while IFS= read -r f; do left+=("$f"); done < <(find /etc/systemd /var/lib/systemd -name 'bm-*' 2>/dev/null)
while IFS= read -r f; do left+=("capability: $f"); done < <(getcap -r /usr 2>/dev/null | grep -i 'bm-' || true)
((${#left[@]} == 0)) || fail "left behind after purge: ${left[*]}"
echo "package-test.sh: ok in $SECONDS s"
