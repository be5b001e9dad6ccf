#!/usr/bin/env python3
"""End-to-end checks of fmtool and fmdb-init as an operator runs them: the database's own reason
when it cannot be opened, fmtool's run log kept out of a log directory of another user, and
fmdb-init's usage text.

    fmtool_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import os
import shutil
import stat
import subprocess
import tempfile

from e2e_support import check, free_port, make_root, read, run_case
from pg_server import PgServer

NOBODY = 65534


def fmtool(args, root, *argv, env=None):
    return subprocess.run([os.path.join(args.build, "apps/fmtool/fmtool")] + list(argv),
                          env=dict(env or os.environ, OVIX_ROOT=root), capture_output=True, text=True, timeout=60)


def wrong_database_user(args):
    """As a user the database refuses: fmtool says the database's reason, and, run by root on a
    root whose log directory is the service's, writes its log into root's own state directory."""
    pg = PgServer()
    pg.psql("create role other login password 'right-pass-1'")
    root = make_root(args, free_port())
    passfile = os.path.join(root, "etc/conf/pgpass")
    with open(os.open(passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("127.0.0.1:%d:*:other:wrong-pass-1\n" % pg.port)
    url = "postgresql://other@127.0.0.1:%d/postgres" % pg.port
    with open(os.path.join(root, "etc/conf/fmdb.cfg"), "w") as f:
        f.write("DB_URL=%s\nDB_PASSFILE=%s\nPOOL_TIMEOUT_MS=5000\n" % (url, passfile))
    logs = os.path.join(root, "var/logs")
    as_root = os.geteuid() == 0
    if as_root:
        os.chown(logs, NOBODY, NOBODY)  # the service's own directory
    home = tempfile.mkdtemp(prefix="fm-e2e-home.")
    try:
        env = {k: v for k, v in os.environ.items() if k != "XDG_STATE_HOME"}
        env["HOME"] = home
        prefix = "fmtool: cannot open the alarm database of %s/etc/conf/fmdb.cfg: cannot open %%d connections to %s: " % (
            root, url)
        reason = 'password authentication failed for user "other"'
        for command, connections in (["alarms"], 1), (["alarmcfg"], 5):
            r = fmtool(args, root, *command, env=env)
            lines = r.stderr.splitlines()
            check(r.returncode == 1 and len(lines) == 1 and lines[0].startswith(prefix % connections)
                  and reason in lines[0] and "see the run log" not in lines[0],
                  "fmtool %s: exit %d\n%s" % (command[0], r.returncode, r.stderr))
        if not as_root:
            print("the part of another user's log directory skipped: it needs root")
            return
        check(not os.path.exists(os.path.join(logs, "fmtool.log")), "fmtool.log in the service's log directory")
        check(sorted(os.listdir(logs)) == ["mrblog"], "files in the service's log directory: %r" % os.listdir(logs))
        state = os.path.join(home, ".local/state/fm_trapfaultapi")
        st = os.stat(state)
        check(st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o700, "state directory %o uid %d" % (st.st_mode, st.st_uid))
        log = read(os.path.join(state, "fmtool.log"))
        check("fmtool: cannot open the alarm database of %s/etc/conf/fmdb.cfg: cannot open 1 connections to %s: "
              % (root, url) in log and reason in log,
              "fmtool's own run log:\n" + log)
        # XDG_STATE_HOME, when set, is where it goes instead.
        xdg = os.path.join(home, "xdg")
        r = fmtool(args, root, "alarms", env=dict(env, XDG_STATE_HOME=xdg))
        check(r.returncode == 1 and reason in read(os.path.join(xdg, "fm_trapfaultapi/fmtool.log")),
              "with XDG_STATE_HOME: %s" % r.stderr)
        # A log directory of fmtool's own user is the root's run-log place, as before.
        os.chown(logs, 0, 0)
        r = fmtool(args, root, "alarms", env=env)
        check(r.returncode == 1 and reason in read(os.path.join(logs, "fmtool.log")), "own log directory: %s" % r.stderr)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def fmdb_init_usage(args):
    """--help prints a usage text (not the script's comments); a bad argument points to it."""
    tool = os.path.join(args.source, "scripts/fmdb-init")
    r = subprocess.run([tool, "--help"], capture_output=True, text=True)
    lines = r.stdout.splitlines()
    check(r.returncode == 0 and r.stderr == "" and lines[0] ==
          "usage: fmdb-init [--root DIR] [--url URL] [--prefix SCHEMA.] [--seed FILE]..." and
          not any(l.startswith("#") for l in lines) and any("Exit status" in l for l in lines),
          "--help: exit %d\n%s%s" % (r.returncode, r.stdout, r.stderr))
    for argv, why in ((["--bogus"], "fmdb-init: unknown argument --bogus (see fmdb-init --help)\n"),
                      (["--root"], "fmdb-init: --root needs a value (see fmdb-init --help)\n")):
        r = subprocess.run([tool] + argv, capture_output=True, text=True)
        check((r.returncode, r.stdout, r.stderr) == (2, "", why), "%s: %r" % (argv, (r.returncode, r.stdout, r.stderr)))


if __name__ == "__main__":
    run_case([wrong_database_user, fmdb_init_usage])
