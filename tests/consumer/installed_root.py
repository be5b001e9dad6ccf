#!/usr/bin/env python3
"""The installed package on its own: install to a temporary prefix and move it elsewhere, make a
root with the installed fmtool, run the installed receiver on it, send one trap with snmptrap
and find its alarm in the database. No LD_LIBRARY_PATH, no file of the source or build tree.

    installed_root.py --build BUILD_DIR --source SOURCE_DIR
"""
import argparse
import atexit
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import T, check, free_port  # noqa: E402

work = tempfile.mkdtemp(prefix="fm-install.")
atexit.register(shutil.rmtree, work, ignore_errors=True)
procs = []
atexit.register(lambda: [p.kill() for p in procs if p.poll() is None])


def clean_env(**extra):
    """Only what a shell of an operator has, plus the sanitizer settings of the build under test."""
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "LANG", "TZ", "TMPDIR")
           or k.endswith("SAN_OPTIONS")}
    env.update(extra)
    return env


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=work, env=kw.pop("env", clean_env()), **kw)
    return r


def elf_files(prefix):
    for top in ("bin", "lib"):
        for dirpath, _, names in os.walk(os.path.join(prefix, top)):
            for n in names:
                p = os.path.join(dirpath, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                with open(p, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield p


def check_own_libraries_resolve(prefix):
    """Every installed program, library and plug-in finds the package's libraries in the prefix."""
    files = list(elf_files(prefix))
    check(any(f.endswith("/bin/fm_trapreceiver") for f in files) and
          any("/plugins/libfm_sample_trap.so" in f for f in files), "installed files: %r" % files)
    for f in files:
        r = run(["ldd", f])
        check(r.returncode == 0 and "not found" not in r.stdout, "ldd %s:\n%s%s" % (f, r.stdout, r.stderr))
        for line in r.stdout.splitlines():
            name = line.strip().split(" ")[0]
            if name.startswith("libfm_trapfaultapi") or name.startswith("libovix_platform_"):
                where = line.split("=>")[1].split("(")[0].strip()
                check(os.path.realpath(where).startswith(prefix + "/"), "%s: %s from outside the install" % (f, line))


def main(args):
    staged = os.path.join(work, "staged")
    r = subprocess.run(["cmake", "--install", args.build, "--prefix", staged], capture_output=True, text=True)
    check(r.returncode == 0, "cmake --install:\n" + r.stdout + r.stderr)
    # Moved after installing: nothing may depend on where it was installed to.
    prefix = os.path.join(work, "moved")
    os.rename(staged, prefix)
    check_own_libraries_resolve(prefix)
    for page in ("share/man/man8/fm_trapreceiver.8", "share/man/man1/fmtool.1"):
        check(os.path.isfile(os.path.join(prefix, page)), "no %s in the install" % page)
    with open(os.path.join(prefix, "lib/systemd/system/fm_trapreceiver.service")) as f:
        check("Documentation=man:fm_trapreceiver(8) man:fmtool(1)\n" in f.read(), "the unit names no manual page")
    bin_dir = os.path.join(prefix, "bin")

    root = os.path.join(work, "root")
    r = run([os.path.join(bin_dir, "fmtool"), "init-root", root])
    check(r.returncode == 0, "init-root:\n" + r.stdout + r.stderr)
    made = ["etc/conf/alarmd.cfg", "etc/conf/fmdb.cfg", "etc/conf/settings.cfg", "etc/conf/trapreceiver.cfg", "etc/conf/vok.cfg",
            "etc/res/fault_errorcode.xml", "common/trapreceiver/plugins/trapdll/libfm_sample_trap.so"]
    lines = r.stdout.splitlines()
    check([l for l in lines if l.startswith("wrote ")][:len(made) + 1] ==
          ["wrote " + m for m in made] + ["wrote var/db/fm.sqlite (sample devices: %s)" %
                                          os.path.join(prefix, "share/fm_trapfaultapi/sample-root/seed_devices.sql")],
          "init-root output:\n" + r.stdout)
    for d in ("var/logs", "var/db", "var/run", "common/trapreceiver/plugins/mmldll",
              "common/alarm/plugins/fm/remotenotifydll"):
        check(os.path.isdir(os.path.join(root, d)), "no %s in the root" % d)

    r = run([os.path.join(bin_dir, "fm_alarmd"), "--check-config"], env=clean_env(OVIX_ROOT=root + "/"))
    check(r.returncode == 0 and "is valid (listening on 127.0.0.1:8163" in r.stdout,
          "fm_alarmd --check-config: %r %r" % (r.stdout, r.stderr))
    r = run([os.path.join(bin_dir, "fm_trapreceiver"), "--help"], env=clean_env(OVIX_ROOT=root + "/"))
    check(r.returncode == 0 and r.stdout.startswith("usage: fm_trapreceiver"), "--help: %r %r" % (r.stdout, r.stderr))

    port = free_port()
    out = open(os.path.join(work, "receiver.out"), "w+")
    proc = subprocess.Popen([os.path.join(bin_dir, "fm_trapreceiver"), "--port", str(port), "--stats", "0"],
                            cwd=work, env=clean_env(OVIX_ROOT=root + "/"), stdout=out, stderr=subprocess.STDOUT)
    procs.append(proc)

    def text():
        out.flush()
        with open(out.name) as f:
            return f.read()
    deadline = time.time() + 20
    while "listening on" not in text():
        check(proc.poll() is None and time.time() < deadline, "receiver did not start:\n" + text())
        time.sleep(0.05)
    r = run(["snmptrap", "-v", "2c", "-c", "public", "127.0.0.1:%d" % port, "", T + ".0.1", T + ".1.1", "i", "1001",
             T + ".1.2", "s", "NE=7/Board=2/Port=3", T + ".1.6", "i", "1767225600"])
    check(r.returncode == 0, "snmptrap: " + r.stderr)
    deadline = time.time() + 20
    while "received=1 " not in text():
        check(proc.poll() is None and time.time() < deadline, "trap not received:\n" + text())
        proc.send_signal(signal.SIGUSR1)
        time.sleep(0.2)
    proc.send_signal(signal.SIGTERM)
    check(proc.wait(timeout=30) == 0, "receiver exit:\n" + text())

    db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"))
    rows = db.execute("select DevID, DevType, AlarmID, AlarmName, AlarmLevel, FDN, OccurUtc, SourceIP "
                      "from tbl_alarm").fetchall()
    devices = db.execute("select count(*) from tbl_comm_device").fetchone()[0]
    db.close()
    check(rows == [(7, 12, 1001, "Link down", 2, "NE=7/Board=2/Port=3", 1767225600, "127.0.0.1")],
          "stored alarms: %r" % rows)
    with open(os.path.join(root, "var/logs/fm_trapreceiver.log")) as f:
        log = f.read()
    # At the sample root's run-log level: the alarm's line, none of the library's traces.
    check(log.count("] fm_trapreceiver alarm: device 7 type 12 alarm 1001 level 2 FDN NE=7/Board=2/Port=3 from "
                    "127.0.0.1\n") == 1 and "[L3]" not in log, "run log of the root:\n" + log)

    # Again on the root in use: every file is kept, the database is not seeded a second time.
    r = run([os.path.join(bin_dir, "fmtool"), "init-root", root])
    check(r.returncode == 0 and "wrote" not in r.stdout and r.stdout.count("kept ") == len(made) + 1,
          "second init-root:\n" + r.stdout + r.stderr)
    db = sqlite3.connect(os.path.join(root, "var/db/fm.sqlite"))
    again = (db.execute("select count(*) from tbl_alarm").fetchone()[0],
             db.execute("select count(*) from tbl_comm_device").fetchone()[0])
    db.close()
    check(again == (1, devices), "the second init-root changed the database: %r" % (again,))

    # A root that is a file is refused before anything is written.
    plain = os.path.join(work, "plain-file")
    open(plain, "w").close()
    r = run([os.path.join(bin_dir, "fmtool"), "init-root", plain])
    check((r.returncode, r.stdout, r.stderr) == (1, "", "fmtool: %s is not a directory\n" % plain),
          "init-root on a file: %r" % ((r.returncode, r.stdout, r.stderr),))

    # The installed fmdb-init finds the installed schema files for PostgreSQL as well.
    url = os.environ.get("FM_TEST_PG_URL")
    if not url:
        print("PostgreSQL part skipped: FM_TEST_PG_URL is not set (make test starts a server)")
        return
    schema = "inst_%d" % os.getpid()
    pg = clean_env(PGPASSFILE=os.environ["FM_TEST_PG_PASSFILE"])
    try:
        r = run([os.path.join(bin_dir, "fmdb-init"), "--url", url, "--prefix", schema + "."], env=pg)
        check(r.returncode == 0, "fmdb-init on PostgreSQL:\n" + r.stdout + r.stderr)
        r = run(["psql", "-X", "-A", "-t", url, "-c",
                 "select count(*) from information_schema.tables where table_schema = '%s' and table_name in "
                 "('tbl_alarm', 'tbl_alm_exp_info', 'tbl_comm_device')" % schema], env=pg)
        check(r.stdout.strip() == "3", "tables made in %s: %r %r" % (schema, r.stdout, r.stderr))
    finally:
        run(["psql", "-X", "-q", url, "-c", "drop schema if exists %s cascade" % schema], env=pg)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    a = p.parse_args()
    a.build = os.path.abspath(a.build)
    try:
        main(a)
    except AssertionError as e:
        print("FAILED:", e)
        sys.exit(1)
    print("passed: the installed package made a root and stored an alarm on its own")
