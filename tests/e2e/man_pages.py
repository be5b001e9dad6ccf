#!/usr/bin/env python3
"""The manual pages fm_trapreceiver(8), fm_alarmd(8) and fmtool(1): groff finds nothing to warn about, man
renders them, and they describe every key, option and command the programs have, so that a key
or command added without its page shows here.

    man_pages.py --build BUILD_DIR --source SOURCE_DIR CASE
"""
import os
import re
import subprocess

from e2e_support import check, run_case


def page(args, name):
    return os.path.join(args.source, "packaging/man", name)


def roff_words(path):
    """The words a page sets in bold or italics at the start of a line (.B, .BR, .BI, ...)."""
    with open(path) as f:
        text = f.read().replace("\\-", "-")
    return set(w.strip('"') for w in re.findall(r"^\.[BI]\w?\s+(\S+)", text, re.M))


def pages_render_and_cover(args):
    for name in ("fm_trapreceiver.8", "fm_alarmd.8", "fmtool.1"):
        r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page(args, name)], capture_output=True, text=True)
        check(r.returncode == 0 and r.stderr == "", "groff on %s:\n%s" % (name, r.stderr))
        r = subprocess.run(["man", "--warnings", "-l", page(args, name)], capture_output=True, text=True,
                           env=dict({k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}, MANWIDTH="80"))
        check(r.returncode == 0 and r.stderr == "" and "NAME" in r.stdout and "SEE ALSO" in r.stdout,
              "man -l %s: exit %d\n%s" % (name, r.returncode, r.stderr))

    receiver = os.path.join(args.build, "apps/fm_trapreceiver/fm_trapreceiver")
    words = roff_words(page(args, "fm_trapreceiver.8"))
    table = subprocess.run([receiver, "--settings-table"], capture_output=True, text=True, check=True).stdout
    keys = re.findall(r"^\| `(\w+)` \|", table, re.M)
    check(len(keys) > 10, "no keys in the settings table:\n" + table)
    usage = subprocess.run([receiver, "--help"], capture_output=True, text=True, check=True).stdout
    options = sorted(set(re.findall(r"(--[a-z-]+)", usage)))
    missing = [k for k in keys + options if k not in words]
    check(not missing, "fm_trapreceiver.8 does not describe: %s" % ", ".join(missing))

    # fm_alarmd: every key of its settings table in the README and every option of its usage.
    alarmd = os.path.join(args.build, "apps/fm_alarmd/fm_alarmd")
    with open(os.path.join(args.source, "README.md")) as f:
        readme = f.read()
    section = readme[readme.index("### Settings (`etc/conf/alarmd.cfg`)"):]
    section = section[:section.index("\n#")]
    keys = re.findall(r"^\| `(\w+)` \|", section, re.M)
    check("ALARMD_LISTEN" in keys, "no keys in the README's alarmd.cfg table:\n" + section)
    usage = subprocess.run([alarmd, "--help"], capture_output=True, text=True).stdout
    options = sorted(set(re.findall(r"(--[a-z-]+)", usage)))
    check("--check-config" in options, "no options in fm_alarmd --help:\n" + usage)
    words = roff_words(page(args, "fm_alarmd.8"))
    missing = [k for k in keys + options if k not in words]
    check(not missing, "fm_alarmd.8 does not describe: %s" % ", ".join(missing))

    fmtool = os.path.join(args.build, "apps/fmtool/fmtool")
    usage = subprocess.run([fmtool, "--help"], capture_output=True, text=True, check=True).stdout
    commands = sorted(set(re.findall(r"^  ([a-z][\w-]*|--[a-z]+)", usage, re.M)))
    check("init-root" in commands, "no commands in fmtool --help:\n" + usage)
    words = roff_words(page(args, "fmtool.1"))
    missing = [c for c in commands if c not in words]
    check(not missing, "fmtool.1 does not describe: %s" % ", ".join(missing))


if __name__ == "__main__":
    run_case([pages_render_and_cover])
