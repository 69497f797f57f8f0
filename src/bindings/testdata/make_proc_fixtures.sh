#!/usr/bin/env bash
# Writes the /proc fixture trees of the bindings tests from a live
# redis-server: its real net/tcp, net/tcp6 and descriptor links, with the
# environ and cgroup files of three layouts written in the kernel's formats.
#
#   src/bindings/testdata/make_proc_fixtures.sh
#
# Each tree holds 1/ns/net (the host's namespace, a plain file here) and one
# process:
#   cgroup1/4242  HOSTNAME=my-redis (not an id), cgroup v1 with a Docker
#                 devices line: container HN=3f2a1b9c8d7e
#   cgroup2/5151  HOSTNAME=redis-cache-0, cgroup v2 .../docker-<id>.scope:
#                 container HN=9e8d7c6b5a40
#   plain/777     a process in the host's namespace (ns/net links to 1's)
set -euo pipefail
cd "$(dirname "$0")"

port=16379
redis-server --port "$port" --save "" --appendonly no --set-proc-title no >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q ":$(printf %04X $port) " /proc/$server/net/tcp 2>/dev/null && break
  sleep 0.1
done

id1=3f2a1b9c8d7e6f50415263748596a7b8c9d0e1f2a3b4c5d6e7f8091a2b3c4d5e
id2=9e8d7c6b5a40312f9e8d7c6b5a40312f9e8d7c6b5a40312f9e8d7c6b5a40312f

copy_sockets() {  # dir
  mkdir -p "$1/net" "$1/fd"
  # Only the server's rows and the header: the rest of the host's table is
  # not ours to commit.
  for t in tcp tcp6; do
    awk -v p=":$(printf %04X $port)" 'NR == 1 || index($2, p) > 0' /proc/$server/net/$t > "$1/net/$t"
  done
  for fd in /proc/$server/fd/*; do
    ln -sfn "$(readlink "$fd")" "$1/fd/$(basename "$fd")"
  done
}

rm -rf cgroup1 cgroup2 plain
for tree in cgroup1 cgroup2 plain; do
  mkdir -p $tree/1/ns
  : > $tree/1/ns/net
done

d=cgroup1/4242
mkdir -p $d/ns && : > $d/ns/net
copy_sockets $d
printf 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin\0HOSTNAME=my-redis\0HOME=/data\0' > $d/environ
{
  for c in 12:hugetlb 11:memory 10:perf_event 9:net_cls,net_prio 8:pids 7:cpuset 6:freezer 5:blkio \
           4:devices 3:cpu,cpuacct 2:rdma 1:name=systemd; do
    echo "$c:/docker/$id1"
  done
  echo "0::/system.slice/containerd.service"
} > $d/cgroup

d=cgroup2/5151
mkdir -p $d/ns && : > $d/ns/net
copy_sockets $d
printf 'PATH=/usr/local/bin:/usr/bin\0HOSTNAME=redis-cache-0\0REDIS_VERSION=7.0.15\0' > $d/environ
echo "0::/system.slice/docker-$id2.scope" > $d/cgroup

d=plain/777
mkdir -p $d/ns
ln -sfn ../../1/ns/net $d/ns/net
copy_sockets $d
printf 'HOSTNAME=buildhost\0LANG=C.UTF-8\0' > $d/environ
echo "0::/user.slice/user-1000.slice/session-3.scope" > $d/cgroup
