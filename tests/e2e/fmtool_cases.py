#!/usr/bin/env python3
"""fmtool's commands: exact output and exit codes (0 done, 1 refused, 2 usage).
    fmtool_cases.py --build BUILD_DIR --source SOURCE_DIR"""
import argparse
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

p = argparse.ArgumentParser()
p.add_argument("--build", required=True)
p.add_argument("--source", required=True)
a = p.parse_args()
fmtool = os.path.join(a.build, "apps/fmtool/fmtool")
root = tempfile.mkdtemp(prefix="fm-tool.")
atexit.register(shutil.rmtree, root, ignore_errors=True)
subprocess.run([os.path.join(a.source, "scripts/make-demo-root.sh"), root, a.build, "16999"], check=True,
               stdout=subprocess.DEVNULL)
os.makedirs(os.path.join(root, "ro"))
env = dict(os.environ, OVIX_ROOT=root, TZ="Asia/Shanghai")
with open(os.path.join(a.build, "CMakeCache.txt")) as f:
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)
library = os.path.realpath(os.path.join(a.build, "fm_trapfaultapi/libfm_trapfaultapi.so"))

CASES = [
    # (arguments, exit code, exact standard output or None to skip, text that must be on stderr;
    # for a usage error (2) the reason, and stderr is exactly that one line)
    (["--help"], 0, None, ""),
    (["--version"], 0, "fmtool %s\nlibfm_trapfaultapi %s (%s)\n" % (version, version, library), ""),
    ([], 2, "", "no command given"),
    (["bogus"], 2, "", "unknown command bogus"),
    (["--version", "x"], 2, "", "unknown command --version"),
    (["init-root"], 2, "", "init-root takes one directory"),
    (["init-root", "a", "b"], 2, "", "init-root takes one directory"),
    # the build tree holds no package data: init-root says so rather than make half a root
    (["init-root", os.path.join(root, "new")], 1, "", "init-root works from an installed package"),
    (["oid", "decode", "3@25.7@1"], 0, "3 25\n7 1\n", ""),
    (["oid", "decode", "12.4."], 0, "12\n4\n0\n", ""),
    (["oid", "decode", "3@25@1"], 1, "", "no field could be read"),
    (["oid", "encode", "3@25", "-2@5"], 0, "3@25.-2@5\n", ""),
    (["oid", "encode", "--plain", "1", "4294967295"], 1, "", "absent number"),
    (["oid", "encode", "x"], 2, "", "fields are written ID@VALUE"),
    (["posinfo", "1,2#a,b#x"], 0, "resource: 1 2\nnon-resource: [a] [b]\ndetail: [x]\n", ""),
    (["posinfo", "no hash"], 1, "", "refused"),
    (["time", "utc2local", "86400"], 0,
     "utc   1970-01-02 00:00:00\nlocal 1970-01-02 08:00:00 (server zone +480 minutes)\n", ""),
    (["time", "local2utc", "2026-01-01 08:00:00"], 0, "seconds 1767225600\nutc     2026-01-01 00:00:00\n", ""),
    (["time", "shift", "2026-01-01 00:00:00", "0", "330"], 0, "2026-01-01 05:30:00\n", ""),
    # a day the month does not have is refused, not carried into the next month
    (["time", "local2utc", "2026-02-29 08:00:00"], 2, "", "times are written 'YYYY-MM-DD HH:MM:SS'"),
    (["time", "shift", "2026-04-31 00:00:00", "0", "330"], 2, "", "times are written 'YYYY-MM-DD HH:MM:SS'"),
    (["time", "utc2local", "-5"], 2, "", "seconds are 0..2147483647"),
    (["errcode", "33002"], 0, "Refused or failed\n", ""),
    (["errcode", "7"], 1, "Unknown error\n", ""),
    (["testdir", root], 0, "ok: a file can be created in %s\n" % root, ""),
    (["testdir", os.path.join(root, "missing")], 1, "", "refused, code 0x8FFFFC2"),
    (["alarmcfg"], 0, None, ""),
    (["alarms"], 0, None, ""),
    (["plugins", os.path.join(root, "common/trapreceiver/plugins/trapdll/")], 0,
     os.path.join(root, "common/trapreceiver/plugins/trapdll/libfm_sample_trap.so") + "\n", ""),
    # without the trailing slash, the same paths
    (["plugins", os.path.join(root, "common/trapreceiver/plugins/trapdll")], 0,
     os.path.join(root, "common/trapreceiver/plugins/trapdll/libfm_sample_trap.so") + "\n", ""),
    (["plugins", os.path.join(root, "nowhere")], 1, "", "cannot open directory"),
]

failed = 0
for args, code, out, err in CASES:
    r = subprocess.run([fmtool] + args, env=env, capture_output=True, text=True)
    ok = r.returncode == code and (out is None or r.stdout == out) and err in r.stderr
    if code == 2:
        ok = ok and r.stderr == "fmtool: %s (see fmtool --help)\n" % err
    if not ok:
        failed += 1
        print("FAILED: fmtool %s -> %d\n--- stdout\n%s--- stderr\n%s" % (" ".join(args), r.returncode, r.stdout,
                                                                         r.stderr))
print("%d passed, %d failed" % (len(CASES) - failed, failed))
sys.exit(1 if failed else 0)
