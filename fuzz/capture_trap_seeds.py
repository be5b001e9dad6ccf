#!/usr/bin/env python3
"""Writes the seeds of trap_decoder_fuzz: datagrams that net-snmp's snmptrap and snmpinform
send (SNMPv1, v2c and v3, traps and informs) captured on a UDP socket of this script's own, and
hand-made truncations and corruptions of them.

usage: fuzz/capture_trap_seeds.py [corpus directory]   (default fuzz/corpus/trap_decoder_fuzz)
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

ENTERPRISE = "1.3.6.1.4.1.8072.2.3"
V3_USER = ["-u", "fmuser", "-e", "0x80001f8880aabbccdd"]
AUTH = ["-a", "SHA", "-A", "authpass123"]
PRIV = ["-x", "AES", "-X", "privpass123"]

SENDERS = {
    "v1_enterprise_trap": ["snmptrap", "-v", "1", "-c", "public", "TARGET", ENTERPRISE, "10.0.0.7", "6", "17", "12345",
                    "1.3.6.1.2.1.1.5.0", "s", "node-7", ENTERPRISE + ".2.1", "i", "-5"],
    "v1_generic": ["snmptrap", "-v", "1", "-c", "private", "TARGET", "1.3.6.1.4.1.99", "10.0.0.8", "2", "0", "",
                   "1.3.6.1.2.1.2.2.1.1.3", "i", "3"],
    "v2c_all_types": ["snmptrap", "-v", "2c", "-c", "public", "TARGET", "4242", ENTERPRISE + ".0.1",
                      ENTERPRISE + ".2.1", "i", "123456", "1.3.6.1.2.1.1.5.0", "s", "an alarm text",
                      "1.3.6.1.2.1.4.20.1.1.10", "a", "10.0.0.9", "1.3.6.1.2.1.31.1.1.1.6.1", "C", "12345678901234",
                      "1.3.6.1.2.1.2.2.1.10.1", "c", "99", "1.3.6.1.2.1.2.2.1.5.1", "u", "1000000000",
                      "1.3.6.1.2.1.1.2.0", "o", "1.3.6.1.4.1.8072", "1.3.6.1.2.1.1.3.0", "t", "500",
                      "1.3.6.1.4.1.1.1", "x", "DEADBEEF"],
    "v2c_inform": ["snmpinform", "-v", "2c", "-c", "public", "-r", "0", "-t", "1", "TARGET", "0",
                   ENTERPRISE + ".0.2", ENTERPRISE + ".2.1", "i", "7"],
    "v3_trap_noauth": ["snmptrap", "-v", "3", "-l", "noAuthNoPriv", *V3_USER, "TARGET", "0", ENTERPRISE + ".0.1",
                       ENTERPRISE + ".2.1", "i", "1"],
    "v3_trap_authnopriv": ["snmptrap", "-v", "3", "-l", "authNoPriv", *V3_USER, *AUTH, "TARGET", "0",
                           ENTERPRISE + ".0.1"],
    "v3_trap_authpriv": ["snmptrap", "-v", "3", "-l", "authPriv", *V3_USER, *AUTH, *PRIV, "TARGET", "0",
                         ENTERPRISE + ".0.1", ENTERPRISE + ".2.1", "s", "secret text"],
    # An inform's first datagram: the engine-identifier discovery probe.
    "v3_inform_probe": ["snmpinform", "-v", "3", "-l", "authPriv", "-u", "fmuser", *AUTH, *PRIV, "-r", "0", "-t",
                        "1", "TARGET", "0", ENTERPRISE + ".0.2", ENTERPRISE + ".2.1", "i", "9"],
}


def capture(command, home):
    """The first datagram `command` sends to a socket of ours."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    target = "127.0.0.1:%d" % s.getsockname()[1]
    p = subprocess.Popen([target if a == "TARGET" else a for a in command], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home, SNMPCONFPATH=home))
    try:
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                return s.recvfrom(65536)[0]
            except socket.timeout:
                if p.poll() is not None:
                    break
        raise SystemExit("no datagram from " + command[0])
    finally:
        p.kill()
        p.wait()
        s.close()


def variants(name, data):
    """Truncations (at the half, one byte short, just the first header) and a message whose outer
    length claims more than the datagram holds."""
    yield name, data
    yield name + "_half", data[: len(data) // 2]
    yield name + "_short1", data[:-1]
    yield name + "_header", data[:7]
    if len(data) > 2 and data[1] < 0x80:
        yield name + "_overlong", data[:1] + bytes([0x7F]) + data[2:]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "trap_decoder_fuzz")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="fm-seeds.") as home:
        for name, command in SENDERS.items():
            for seed, data in variants(name, capture(command, home)):
                with open(os.path.join(out, seed + ".ber"), "wb") as f:
                    f.write(data)
    print("seeds in", out)


if __name__ == "__main__":
    main()
