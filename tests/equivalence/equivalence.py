#!/usr/bin/env python3
"""Replays capture files through bm-redis-report --json and through the agent
and compares what they produce with outputs recorded earlier.

  equivalence.py --build BUILD_DIR [--record]

The report's JSON is deterministic and compared byte for byte after one
normalisation: capture.sources holds file names without their directories.

The agent runs over each file against the aggregator and API stand-ins, with
its ticker's clock starting on a whole second and running at half speed
(BM_E2E_CLOCK=1800000000:0.5): the replay of a file takes milliseconds, so
every event falls into one second, sent by the first tick or by the
shutdown (the test fails, saying so, when a metric comes in two seconds).
Compared exactly:
  - every aggregator metric line of the queries (host, name, type, value)
    sorted; the timestamp "ts" is dropped (the ticker's second, not the
    capture's), and so are the agent's own "agents.*" lines (API bytes and
    metric counts, which depend on whether a tick came before the end) and
    the login-failure gauges "host.auth.*" (zeros sent on ticks only); the
    quantile spacing is 0 (BM_E2E_QUANTILE_SPACING_NS), so that every
    latency enters the quantiles, not those that a wall-clock spacing lets
    in;
  - every query-log row (query id, digest text, query text: the first event
    of each family) sorted; the row's time column is dropped;
The check-in and event posts to the API carry process facts (pid, start
time, uuid) and are not compared.

With --record the outputs are written under expected/ instead.
"""
import argparse
import csv
import io
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXPECTED = os.path.join(HERE, "expected")

# name, capture (relative to the source tree), binding
CAPTURES = [
    ("pipelined_split", "src/tcp/testdata/pipelined_split.pcap", "10.0.0.2:6379"),
    ("retransmit_reorder", "src/tcp/testdata/retransmit_reorder.pcap", "10.0.0.2:6379"),
    ("sequence_wrap", "src/tcp/testdata/sequence_wrap.pcap", "10.0.0.2:6379"),
    ("server_greets_first_ipv6_vlan", "src/tcp/testdata/server_greets_first_ipv6_vlan.pcap", "[fd00::2]:6379"),
    ("three_clients_evict", "src/tcp/testdata/three_clients_evict.pcap", "10.0.0.2:6379"),
    ("resp_basic", "src/report/testdata/resp_basic.pcap", "10.0.0.2:6379"),
    ("resp_basic_vlan", "src/report/testdata/resp_basic_vlan.pcap", "10.0.0.2:6379"),
    ("resp_basic_sll2", "src/report/testdata/resp_basic_sll2.pcap", "10.0.0.2:6379"),
    ("split_and_big", "src/report/testdata/split_and_big.pcap", "10.0.0.2:6379"),
    ("three_clients", "src/report/testdata/three_clients.pcap", "10.0.0.2:6379"),
    ("ipv6_midstream", "src/report/testdata/ipv6_midstream.pcap", "[2001:db8::2]:6379"),
    ("bench_pipelined", "tests/equivalence/testdata/bench_pipelined.pcap", "127.0.0.1:PORT"),
    ("bench_unpipelined", "tests/equivalence/testdata/bench_unpipelined.pcap", "127.0.0.1:PORT"),
]

MODES = ["sync", "async"]


def binding_of(capture, binding):
    if "PORT" in binding:
        with open(os.path.join(ROOT, capture + ".port")) as f:
            binding = binding.replace("PORT", f.read().strip())
    return binding


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def report(build, capture, binding, mode):
    out = subprocess.run(
        [os.path.join(build, "tools/report/bm-redis-report"), "--json", "--binding", binding,
         "--capture-mode", mode, capture],
        cwd=ROOT, capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError("bm-redis-report %s: status %d\n%s" % (capture, out.returncode, out.stderr))
    j = json.loads(out.stdout)
    j["capture"]["sources"] = [os.path.basename(s) for s in j["capture"]["sources"]]
    return json.dumps(j, indent=2, sort_keys=True) + "\n"


def wait_line(proc, what):
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError("%s did not start" % what)
    return line


def agent(build, capture, binding, mode):
    with tempfile.TemporaryDirectory() as d:
        for sub in ("run", "lock"):
            os.mkdir(os.path.join(d, sub))
        udp = "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)
        aggr = subprocess.Popen([os.path.join(build, "tools/aggr-sink/bm-aggr-sink"), "--udp", udp],
                                stdout=subprocess.PIPE, text=True)
        api = subprocess.Popen([os.path.join(build, "tools/api-sink/bm-api-sink"), "--token", "tok",
                                "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
        try:
            listening = json.loads(wait_line(api, "bm-api-sink"))["listening"]
            qlog = os.path.join(d, "queries.csv")
            env = dict(os.environ, BM_E2E_CLOCK="1800000000:0.5", BM_E2E_QUANTILE_SPACING_NS="0")
            run = subprocess.run(
                [os.path.join(build, "tests/e2e/bm-redis-query-hooked"), "--config-file=", "--host-id=7",
                 "--api-token=tok", "--log-type=stderr", "--lock-dir=" + os.path.join(d, "lock"),
                 "--run-dir=" + os.path.join(d, "run"), "--dump-file=" + capture, "--binding=" + binding,
                 "--capture-mode=" + mode, "--api-uri=http://" + listening, "--aggr-uri=" + udp,
                 "--fetch-config=false", "--block-fanout", "--query-log=" + qlog],
                cwd=ROOT, capture_output=True, text=True, env=env, timeout=300)
            if run.returncode != 0:
                raise RuntimeError("agent %s: status %d\n%s" % (capture, run.returncode, run.stderr))
        finally:
            # The sender has written every datagram before the agent ends; the
            # sink's last lines are read after it is told to stop.
            aggr.terminate()
            api.terminate()
            aggr_out, _ = aggr.communicate(timeout=30)
            api.communicate(timeout=30)
        lines = []
        names = set()
        for text in aggr_out.splitlines():
            j = json.loads(text)
            if j.get("error") == "empty datagram":  # the sender's probe of an address
                continue
            if "error" in j:
                raise RuntimeError("aggregator sink: " + text)
            if j["name"].startswith("agents.") or j["name"].startswith("host.auth."):
                continue
            if j["name"] in names:
                raise RuntimeError("%s: %s came in two seconds (a loaded machine?)" % (capture, j["name"]))
            names.add(j["name"])
            j.pop("ts", None)
            lines.append(json.dumps(j, sort_keys=True))
        rows = []
        if os.path.exists(qlog):
            with open(qlog, newline="") as f:
                for row in csv.reader(f):
                    rows.append(json.dumps(row[1:]))
        return "metrics:\n" + "\n".join(sorted(lines)) + "\nquery-log:\n" + "\n".join(sorted(rows)) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--record", action="store_true")
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.makedirs(EXPECTED, exist_ok=True)
    failures = []
    for name, capture, binding in CAPTURES:
        if args.only and args.only != name:
            continue
        binding = binding_of(capture, binding)
        outputs = {}
        for mode in MODES:
            outputs["%s.report.%s.json" % (name, mode)] = report(build, capture, binding, mode)
        # The agent's path is the same in both modes for a file; one mode
        # keeps the run short.
        outputs["%s.agent.txt" % name] = agent(build, capture, binding, "sync")
        for file, got in outputs.items():
            path = os.path.join(EXPECTED, file)
            if args.record:
                with open(path, "w") as f:
                    f.write(got)
                continue
            with open(path) as f:
                want = f.read()
            if got != want:
                failures.append(file)
                import difflib
                sys.stdout.writelines(difflib.unified_diff(
                    want.splitlines(True), got.splitlines(True), "expected/" + file, "got/" + file, n=2))
    if failures:
        print("differs from the recorded outputs: " + ", ".join(failures))
        return 1
    print("recorded" if args.record else "equal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
