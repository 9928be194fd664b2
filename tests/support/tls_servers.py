"""What the TLS tests share: certificates made for the run (make-test-pki), Debian's nginx with the
test's own server blocks on 127.0.0.1, and trust in the test authority under Wine through the
prefix's local-machine Root store (cert_store.exe)."""

import os
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX = "/usr/sbin/nginx"

CONFIG = """daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 64; }}
http {{
    log_format tls '"$request" $status $body_bytes_sent "$http_range" "$http_cookie" $server_port';
    access_log {prefix}/access.log tls;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    ssl_protocols TLSv1.2 TLSv1.3;
    max_ranges 1;
{servers}}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening_socket(timeout):
    """A socket listening on a free port of 127.0.0.1, its accept bounded by timeout seconds."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(timeout)
    return listener


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def make_pki(folder, issuer_port=None):
    """The test authority (ca.crt) and the server certificates make-test-pki describes; with
    issuer_port also the one whose issuer only an address on that port names."""
    extra = [] if issuer_port is None else [str(issuer_port)]
    subprocess.run(["bash", os.path.join(HERE, "make-test-pki"), folder] + extra, check=True, timeout=120)
    return folder


def tls_listen(port, pki, name):
    """The lines of a server block that serve TLS on port with certificate name of pki."""
    return (f"        listen 127.0.0.1:{port} ssl;\n"
            f"        ssl_certificate {pki}/{name}.crt;\n"
            f"        ssl_certificate_key {pki}/{name}.key;\n")


class Nginx:
    """nginx in the foreground with the given server blocks, its files in folder; every request is
    logged as: "request" status bytes "range" "cookie" port."""

    def __init__(self, folder, servers, ports):
        self.folder = folder
        self.servers = servers
        self.ports = ports
        self.process = None

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        config = os.path.join(self.folder, "nginx.conf")
        with open(config, "w") as file:
            file.write(CONFIG.format(prefix=self.folder, servers=self.servers))
        self.process = subprocess.Popen([NGINX, "-e", os.path.join(self.folder, "error.log"), "-p",
                                         self.folder + "/", "-c", config])
        if not wait_for(lambda: all(accepts(port) for port in self.ports), 30):
            self.__exit__()
            raise RuntimeError("nginx did not start: " + self.errors())
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(30)

    def errors(self):
        try:
            with open(os.path.join(self.folder, "error.log"), encoding="latin-1") as log:
                return log.read()[-2000:]
        except OSError:
            return ""

    def requests(self):
        """(request line, status, range, cookie, port) of each finished request, in order."""
        path = os.path.join(self.folder, "access.log")
        if not os.path.exists(path):
            return []
        found = []
        with open(path, encoding="latin-1") as log:
            for line in log:
                request, rest = line[1:].split('" ', 1)
                status, _, quoted = rest.split(" ", 2)
                _, range_header, _, cookie, port = quoted.split('"')
                found.append((request, int(status), range_header, cookie, int(port)))
        return found

    def sent_bytes(self):
        """The body bytes nginx sent for every finished request."""
        path = os.path.join(self.folder, "access.log")
        if not os.path.exists(path):
            return 0
        with open(path, encoding="latin-1") as log:
            return sum(int(line[1:].split('" ', 1)[1].split(" ")[1]) for line in log)

    def clear_log(self):
        with open(os.path.join(self.folder, "access.log"), "w"):
            pass


def trust_in_wine(cert_store, certificate, trusted):
    """Adds certificate to (or removes it from) the local-machine Root store of the current Wine
    prefix: with-display's private copy in the tests."""
    result = subprocess.run(["wine", cert_store, "add" if trusted else "remove", certificate], capture_output=True,
                            text=True, errors="replace", timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"cert_store {'add' if trusted else 'remove'}: {result.stderr.strip()}")


class ConnectionCounter(threading.Thread):
    """A listening socket on a free port that counts the connections made to it and closes each,
    keeping the first bytes each sent at once (empty when none came within a second)."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = listening_socket(0.2)
        self.port = self.listener.getsockname()[1]
        self.count = 0
        self.first_bytes = []
        self.running = True

    def run(self):
        while self.running:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(1)
            try:
                self.first_bytes.append(connection.recv(512))
            except OSError:
                self.first_bytes.append(b"")
            self.count += 1
            connection.close()

    def stop(self):
        self.running = False
        self.join(10)
        self.listener.close()
