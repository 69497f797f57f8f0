#!/usr/bin/env python3
"""Runs a systemd service unit's ExecStart the way the service manager
would, where no service manager runs (containers, CI): as its User and Group
(with the user's groups and SupplementaryGroups=), with its
CapabilityBoundingSet=, AmbientCapabilities= and NoNewPrivileges=, its
Environment= and UMask=, after making its RuntimeDirectory=,
StateDirectory= and LogsDirectory= (owned by the user, with their modes).

usage: unit-exec.py UNIT-FILE [EXTRA-ARGUMENT...]

The extra arguments are appended to ExecStart's. The process becomes the
unit's program (exec through setpriv), so its pid is this script's. The
file-system sandbox settings (ProtectSystem= and the like) are not
reproduced; everything that decides what the program may capture is.
"""
import grp
import os
import pwd
import shlex
import sys


def parse(path):
    service, section = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or "=" not in line:
                continue
            key, value = line.split("=", 1)
            service.setdefault(key.strip(), []).append(value.strip())
    return service


def last(service, key, default=None):
    return service[key][-1] if key in service else default


def caps(value):
    """'CAP_NET_RAW CAP_X' -> 'net_raw,x'; an empty value -> ''."""
    names = [c.lower().removeprefix("cap_") for c in value.split()]
    return ",".join(names)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    service = parse(sys.argv[1])
    user = last(service, "User", "root")
    group = last(service, "Group", None)
    pw = pwd.getpwnam(user)
    gid = grp.getgrnam(group).gr_gid if group else pw.pw_gid

    for key, base in (("RuntimeDirectory", "/run"), ("StateDirectory", "/var/lib"), ("LogsDirectory", "/var/log")):
        mode = int(last(service, key + "Mode", "0755"), 8)
        for value in service.get(key, []):
            for name in value.split():
                path = os.path.join(base, name)
                os.makedirs(path, exist_ok=True)
                os.chown(path, pw.pw_uid, gid)
                os.chmod(path, mode)

    groups = set(os.getgrouplist(user, gid))
    for value in service.get("SupplementaryGroups", []):
        groups.update(grp.getgrnam(g).gr_gid for g in value.split())

    cmd = ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % gid,
           "--groups=" + ",".join(str(g) for g in sorted(groups))]
    if "CapabilityBoundingSet" in service:
        kept = caps(last(service, "CapabilityBoundingSet"))
        cmd.append("--bounding-set=-all" + ("," + ",".join("+" + c for c in kept.split(",")) if kept else ""))
    ambient = caps(last(service, "AmbientCapabilities", ""))
    plus = ("," + ",".join("+" + c for c in ambient.split(","))) if ambient else ""
    cmd += ["--inh-caps=-all" + plus]
    if ambient:
        cmd.append("--ambient-caps=-all" + plus)
    if last(service, "NoNewPrivileges", "no") in ("yes", "true", "on", "1"):
        cmd.append("--no-new-privs")

    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "LANG": "C.UTF-8", "USER": user, "LOGNAME": user, "HOME": pw.pw_dir, "SHELL": pw.pw_shell}
    for value in service.get("Environment", []):
        for assignment in shlex.split(value):
            k, v = assignment.split("=", 1)
            env[k] = v
    os.umask(int(last(service, "UMask", "0022"), 8))

    exec_start = shlex.split(last(service, "ExecStart").lstrip("-@:+!"))
    os.execvpe("setpriv", cmd + ["--"] + exec_start + sys.argv[2:], env)


if __name__ == "__main__":
    main()
