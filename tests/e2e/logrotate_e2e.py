#!/usr/bin/env python3
"""The shipped logrotate example run by Debian's logrotate against a running receiver: two
rotations on one day each get a name of their own, the receiver writes to the new file after
each, and a reload that fails makes logrotate fail and say so.

The example is used as shipped but for its root (the test's) and its su line (the test's own
user); `systemctl` is a stand-in on PATH that sends the receiver's SIGHUP, as the unit's
ExecReload does, or fails as a failed reload does.

    logrotate_e2e.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import grp
import os
import pwd
import re
import signal
import subprocess
import time

from e2e_support import Receiver, check, free_port, log_path, make_root, read, run_case, wait_for

FAKE_SYSTEMCTL = """#!/bin/sh
# systemctl as the logrotate example calls it, for the receiver whose pid is in {pid}
case "$*" in
  "-q is-active fm_trapreceiver.service") kill -0 "$(cat {pid})" 2>/dev/null ;;
  "reload fm_trapreceiver.service")
    if [ -e {fail} ]; then
      echo "Job for fm_trapreceiver.service failed." >&2
      exit 1
    fi
    kill -HUP "$(cat {pid})" ;;
  *) echo "systemctl stand-in: unexpected $*" >&2; exit 2 ;;
esac
"""


def setup(args, work, root):
    shipped = read(os.path.join(args.source, "packaging/logrotate/fm_trapreceiver"))
    check("/var/lib/fm_trapreceiver/" in shipped and "su fm_trapreceiver fm_trapreceiver" in shipped,
          "the example names another root or user now:\n" + shipped)
    me = "%s %s" % (pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name)
    conf = os.path.join(work, "fm_trapreceiver")
    with open(conf, "w") as f:
        f.write(shipped.replace("/var/lib/fm_trapreceiver/", root + "/").replace(
            "su fm_trapreceiver fm_trapreceiver", "su " + me))
    os.chmod(conf, 0o644)  # logrotate ignores a configuration others may write
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    fake = os.path.join(bin_dir, "systemctl")
    with open(fake, "w") as f:
        f.write(FAKE_SYSTEMCTL.format(pid=os.path.join(work, "pid"), fail=os.path.join(work, "fail")))
    os.chmod(fake, 0o755)
    return conf, bin_dir


def logrotate(work, conf, bin_dir):
    """One forced run (-f, as a second run on one day past maxsize would rotate), with the state
    file in the test's folder."""
    return subprocess.run(["logrotate", "-f", "-s", os.path.join(work, "status"), conf],
                          env=dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"]), capture_output=True,
                          text=True, timeout=60)


def rotated(root):
    return sorted(n for n in os.listdir(os.path.join(root, "var/logs")) if n.startswith("fm_trapreceiver.log-"))


def counters_in_current_log(r, root):
    """Asks for the counters (SIGUSR1, a level-1 line written through at once) and waits until the
    line stands in the file of the log's name."""
    before = read(log_path(root)).count("counters:")
    r.proc.send_signal(signal.SIGUSR1)
    wait_for("the counters in the new file", lambda: read(log_path(root)).count("counters:") > before)


def next_second():
    """Waits until the clock has moved into the next second, so that two rotations cannot fall
    into one second (logrotate runs minutes apart in the field)."""
    # A little past the second's start: logrotate reads the clock through time(), whose coarse
    # clock may still say the last second for a few milliseconds after the precise one turned.
    start = int(time.time())
    wait_for("the next second", lambda: time.time() >= start + 1.05, timeout=5)


def two_rotations_a_day_and_a_failed_reload(args):
    port = free_port()
    root = make_root(args, port)
    work = os.path.join(root, "logrotate")
    os.makedirs(work)
    conf, bin_dir = setup(args, work, root)
    r = Receiver(args, root, port)
    try:
        with open(os.path.join(work, "pid"), "w") as f:
            f.write(str(r.proc.pid))
        counters_in_current_log(r, root)
        names = []
        for turn in (1, 2):
            next_second()
            res = logrotate(work, conf, bin_dir)
            check(res.returncode == 0 and res.stderr == "",
                  "rotation %d: exit %d\n%s%s" % (turn, res.returncode, res.stdout, res.stderr))
            wait_for("the reopened run log %d" % turn, lambda: os.path.exists(log_path(root)))
            counters_in_current_log(r, root)
            names = rotated(root)
            check(len(names) == turn, "rotation %d: rotated files %r" % (turn, names))
        # the first one compressed at the second rotation (delaycompress), the second kept as it is
        check(re.fullmatch(r"fm_trapreceiver\.log-\d{8}-\d{6}\.gz", names[0]) and
              re.fullmatch(r"fm_trapreceiver\.log-\d{8}-\d{6}", names[1]),
              "rotated names: %r" % names)
        newest = read(os.path.join(root, "var/logs", names[1]))
        check("counters:" in newest and "counters:" in read(log_path(root)), "lines lost at the rotation")

        # A reload that fails: logrotate fails and says so.
        open(os.path.join(work, "fail"), "w").close()
        next_second()
        res = logrotate(work, conf, bin_dir)
        check(res.returncode != 0 and "Job for fm_trapreceiver.service failed." in res.stderr and
              "error running shared postrotate script" in res.stderr,
              "failed reload: exit %d\n%s%s" % (res.returncode, res.stdout, res.stderr))
    finally:
        r.stop()


if __name__ == "__main__":
    run_case([two_rotations_a_day_and_a_failed_reload])
