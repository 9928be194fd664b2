"""Debian's squid as the tests' HTTP proxy: started on 127.0.0.1 with a private configuration in a
private folder of its own (removed at the end), nothing cached, every request logged as "METHOD address" as soon as it ends.
Host names are looked up in the test's own hosts lines first, so a name can be made to resolve
only through the proxy."""

import os
import shutil
import subprocess
import tempfile

from tls_servers import accepts, wait_for

SQUID = "/usr/sbin/squid"

CONFIG = """http_port 127.0.0.1:{port}
pid_filename {folder}/squid.pid
logformat requests %rm %ru
access_log stdio:{folder}/access.log requests
buffered_logs off
cache_log {folder}/cache.log
cache_store_log none
coredump_dir {folder}
cache deny all
hosts_file {folder}/hosts
http_access allow all
shutdown_lifetime 0 seconds
netdb_filename none
pinger_enable off
logfile_rotate 0
"""


class Squid:
    def __init__(self, port, hosts):
        self.folder = None
        self.port = port
        self.hosts = hosts
        self.process = None

    def __enter__(self):
        # Beside the tests' own folders rather than in one: those may be closed to squid's user.
        self.folder = tempfile.mkdtemp(prefix="tilvoro-squid.")
        config = CONFIG.format(port=self.port, folder=self.folder)
        if os.geteuid() == 0:
            # Started as root, squid works as the proxy user, who must write its logs here.
            os.chmod(self.folder, 0o777)
            config += "cache_effective_user proxy\n"
        with open(os.path.join(self.folder, "hosts"), "w") as file:
            file.write(self.hosts)
        with open(os.path.join(self.folder, "squid.conf"), "w") as file:
            file.write(config)
        self.process = subprocess.Popen([SQUID, "-N", "-f", os.path.join(self.folder, "squid.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: accepts(self.port), 30):
            self.__exit__()
            raise RuntimeError("squid did not start")
        return self

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(30)
        shutil.rmtree(self.folder, ignore_errors=True)

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def requests(self):
        """The "METHOD address" of each request that has ended, in order; connections that sent no
        request (the probe that waits for the start) are logged with the method "-" and left out."""
        path = os.path.join(self.folder, "access.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="latin-1") as log:
            return [line.strip() for line in log if not line.startswith("- ")]
