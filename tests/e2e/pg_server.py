"""A throwaway PostgreSQL server of a test's own, which the test may stop, start again, freeze
(SIGSTOP) and thaw: a fresh cluster in a temporary folder, run as nobody when we are root,
listening on 127.0.0.1 on a free port with a random password. Removed when the test ends."""
import atexit
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("FM_PG_BIN", "/usr/lib/postgresql/15/bin")
_servers = []


def _cleanup():
    for s in _servers:
        s.remove()


atexit.register(_cleanup)


class PgServer:
    def __init__(self, durable=False):
        self.durable = durable  # fsync on, as a production server runs
        self.dir = tempfile.mkdtemp(prefix="fm-e2e-pg.")
        _servers.append(self)
        os.chmod(self.dir, 0o711)
        self.as_user = []
        server = os.path.join(self.dir, "server")
        os.mkdir(server, 0o700)
        password = secrets.token_hex(16)
        pwfile = os.path.join(server, "pwfile")
        with open(os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(password + "\n")
        if os.getuid() == 0:  # initdb and postgres refuse to run as root
            self.as_user = ["runuser", "-u", "nobody", "--"]
            shutil.chown(server, "nobody", "nogroup")
            shutil.chown(pwfile, "nobody", "nogroup")
        self.data = os.path.join(server, "data")
        self.socket_dir = server
        subprocess.run(self.as_user + [os.path.join(BIN, "initdb"), "-D", self.data, "-U", "fmtest",
                                       "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        os.unlink(pwfile)
        self.port = free_port_tcp()
        self.passfile = os.path.join(self.dir, "client.pgpass")
        with open(os.open(self.passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write("127.0.0.1:%d:*:fmtest:%s\n" % (self.port, password))
        self.url = "postgresql://fmtest@127.0.0.1:%d/postgres" % self.port
        self.start()

    def _ctl(self, *args):
        subprocess.run(self.as_user + [os.path.join(BIN, "pg_ctl"), "-D", self.data, "-w", "-t", "60"] + list(args),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def start(self):
        self._ctl("-l", os.path.join(self.socket_dir, "server.log"), "-o",
                  "-c listen_addresses=127.0.0.1 -p %d -k %s -c max_connections=50%s"
                  % (self.port, self.socket_dir, "" if self.durable else " -c fsync=off"), "start")

    def stop(self):
        self._ctl("-m", "fast", "stop")

    def _pids(self):
        """The postmaster and its children (every backend and helper process)."""
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                master = int(f.readline())
        except (OSError, ValueError):
            return []
        pids = [master]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            if ppid == master:
                pids.append(int(entry))
        return pids

    def freeze(self):
        for pid in self._pids():
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in self._pids():
            os.kill(pid, signal.SIGCONT)

    def psql(self, sql):
        out = subprocess.run(["psql", "-X", "-Atq", "-F", "|", self.url, "-c", sql], check=True, capture_output=True,
                             text=True, env=dict(os.environ, PGPASSFILE=self.passfile)).stdout
        return [line.split("|") for line in out.splitlines() if line]

    def use_for(self, root, source, init=True):
        """Points the root's fmdb.cfg at this server; with `init`, creates the tables there and
        seeds the demo devices."""
        with open(os.path.join(root, "etc/conf/fmdb.cfg"), "w") as f:
            f.write("DB_URL=%s\nDB_PASSFILE=%s\nTABLE_PREFIX=\nPOOL_TIMEOUT_MS=5000\n" % (self.url, self.passfile))
        if init:
            subprocess.run([os.path.join(source, "scripts/fmdb-init"), "--root", root, "--seed",
                            os.path.join(source, "apps/fm_trapreceiver/demo/seed_devices.sql")],
                           check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, PGPASSFILE=self.passfile))

    def remove(self):
        if not os.path.isdir(self.dir):
            return
        self.thaw()
        try:
            self._ctl("-m", "immediate", "stop")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port_tcp():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(predicate, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
