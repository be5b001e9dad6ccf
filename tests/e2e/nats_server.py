"""Throwaway nats-server processes for the tests and benchmarks: a single node or a cluster of
nodes on loopback, each on free ports with its own folder, JetStream on; all killed and removed
when the process ends, on every way out."""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from e2e_support import free_port

_servers = []
_dirs = []
_procs = []


def _cleanup():
    for p in _procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    for s in _servers:
        s.kill()
    for d in _dirs:
        if os.environ.get("FM_E2E_KEEP"):  # to read the logs of a failed run
            print("kept", d)
            continue
        shutil.rmtree(d, ignore_errors=True)


atexit.register(_cleanup)
_previous_sigterm = signal.getsignal(signal.SIGTERM)


def _on_sigterm(*a):
    """A test killed by CTest's time-out gets SIGTERM: the servers go, then what else was set up."""
    _cleanup()
    if callable(_previous_sigterm):
        _previous_sigterm(*a)
    os._exit(1)


signal.signal(signal.SIGTERM, _on_sigterm)


def track(proc):
    """Kills `proc` at the end if it still runs."""
    _procs.append(proc)
    return proc


def free_tcp_port():
    return free_port(socket.SOCK_STREAM)


def temp_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    _dirs.append(d)
    return d


class PortTaken(Exception):
    pass


class NatsServer:
    """One nats-server. `auth` is the text of an authorization block (or None for none);
    `routes` the cluster ports of the other nodes when it is one of a cluster."""

    def __init__(self, folder, name="n1", port=None, cluster_port=None, routes=(), auth=None, config=None,
                 jetstream=True):
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder, exist_ok=True)
        self.name = name
        self.port = port or free_tcp_port()
        self.fixed_port = port is not None or config is not None
        self.cluster_port = cluster_port
        self.url = "nats://127.0.0.1:%d" % self.port
        self.conf = os.path.join(self.folder, "server.conf")
        self.log = os.path.join(self.folder, "server.log")
        self.config_args = (cluster_port, routes, auth, jetstream)
        self._write(config)
        self.proc = None
        _servers.append(self)
        # A free port may be taken by someone else before the server binds it: then another one.
        for attempt in range(5):
            try:
                self.start()
                return
            except PortTaken:
                if attempt == 4:
                    raise AssertionError("nats-server %s: port %d taken:\n%s" % (name, self.port, self.text()))
                self.port = free_tcp_port()
                self.url = "nats://127.0.0.1:%d" % self.port
                self._write(None)

    def _write(self, config):
        cluster_port, routes, auth, jetstream = self.config_args
        name = self.name
        if config is None:
            lines = ["server_name: %s" % name, "listen: 127.0.0.1:%d" % self.port]
            if jetstream:
                lines.append('jetstream { store_dir: "%s" }' % os.path.join(self.folder, "js"))
            if cluster_port:
                lines.append("cluster { name: fm; listen: 127.0.0.1:%d; routes: [%s] }" % (
                    cluster_port, ", ".join("nats://127.0.0.1:%d" % p for p in routes)))
            if auth:
                lines.append(auth)
            config = "\n".join(lines) + "\n"
        with open(self.conf, "w") as f:
            f.write(config)

    def start(self, wait=True):
        self.started = len(self.text())
        out = open(self.log, "a")
        self.proc = subprocess.Popen(["nats-server", "-c", self.conf, "-l", self.log], stdout=out, stderr=out)
        out.close()
        if wait:
            self.wait_listening()

    def wait_listening(self, timeout=30):
        """Until this server (not another one on the same port) says it is ready."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.text()[self.started:]
            if "Server is ready" in text:
                return
            if self.proc.poll() is not None:
                if "address already in use" in text and self.fixed_port is False:
                    raise PortTaken()
                raise AssertionError("nats-server %s exited (%s):\n%s" % (
                    self.name, "port taken" if "address already in use" in text else "failed", text))
            time.sleep(0.05)
        raise AssertionError("nats-server %s is not ready:\n%s" % (self.name, self.text()))

    def text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


def cluster(folder, nodes=3, auth=None):
    """`nodes` servers routed to each other; returns them once all listen."""
    for attempt in range(3):
        ports = [free_tcp_port() for _ in range(nodes)]
        cports = [free_tcp_port() for _ in range(nodes)]
        servers = []
        try:
            for i in range(nodes):
                servers.append(NatsServer(folder, name="n%d" % (i + 1), port=ports[i], cluster_port=cports[i],
                                          routes=[p for j, p in enumerate(cports) if j != i], auth=auth))
            return servers
        except AssertionError as e:
            # a port taken meanwhile: the whole cluster again, on other ports
            for s in servers:
                s.kill()
            if "taken" not in str(e) or attempt == 2:
                raise
    return servers
