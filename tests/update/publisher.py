"""A stand-in for the publisher's web server on 127.0.0.1:47800 (the address the `windows`
preset builds into the program): serves the settings file, pages and the new program file, whole,
ranged, slowly or cut short, and records every request it sees."""

import http.server
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from tilvoro import PUBLISHER_PORT, PortLock  # noqa: E402

PORT = PUBLISHER_PORT
BASE = f"http://127.0.0.1:{PORT}"
PAGE = b"<html><body style='background:#00ff00'><h1>Publisher page</h1></body></html>"


class Request:
    def __init__(self, handler):
        self.path = handler.path
        self.version = handler.request_version
        self.headers = {name.lower(): value for name, value in handler.headers.items()}
        self.raw = handler.raw_requestline + bytes(handler.headers)

    def range_start(self):
        match = re.fullmatch(r"bytes=(\d+)-\d*", self.headers.get("range", ""))
        return int(match.group(1)) if match else None

    def range_end(self):
        """Just past the range's last byte, or None for a range to the end of the file."""
        match = re.fullmatch(r"bytes=\d+-(\d+)", self.headers.get("range", ""))
        return int(match.group(1)) + 1 if match else None


class Publisher:
    """settings: the bodies of successive /xyx.ini replies (the last one repeats).
    file_mode for the program file: 'whole', 'slow' (throttled), 'cut' (each reply stops after
    4096 bytes), 'short' (the last 1000 bytes of the file are never sent; a request for them
    gets 404), 'rate' (each connection sent rate bytes a second, in 1 KiB pieces).
    file_modes: a file_mode for some files, in place of file_mode.
    etags: an ETag for some files, sent with every reply; a range whose If-Range names another
    one gets the whole file (200), as a static file server answers."""

    def __init__(self, settings=(b"",), settings_status=200, files=None, file_mode="whole", rate=None, etags=None,
                 file_modes=None):
        self.settings = list(settings)
        self.settings_status = settings_status
        self.files = dict(files or {})
        self.file_mode = file_mode
        self.file_modes = dict(file_modes or {})
        self.rate = rate
        self.etags = dict(etags or {})
        # Body bytes written for each file path, under lock.
        self.sent = {}
        self.requests = []
        self.lock = threading.Lock()
        # Cleared to hold /xyx.ini replies until set.
        self.settings_released = threading.Event()
        self.settings_released.set()
        self.server = None
        self.thread = None
        self.port_lock = PortLock(PORT)

    def __enter__(self):
        publisher = self
        self.port_lock.__enter__()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                publisher.serve(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.settings_released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)
        self.port_lock.__exit__(*exc)

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.requests if r.path == path]

    def serve(self, handler):
        request = Request(handler)
        with self.lock:
            self.requests.append(request)
            settings_index = sum(1 for r in self.requests if r.path == "/xyx.ini") - 1
        handler.close_connection = True
        if request.path == "/xyx.ini":
            self.settings_released.wait(120)
            body = self.settings[min(settings_index, len(self.settings) - 1)]
            self.reply(handler, self.settings_status, body)
        elif request.path in ("/page.html", "/counter.html"):
            self.reply(handler, 200, PAGE, "text/html")
        elif request.path in self.files:
            with self.lock:
                data = self.files[request.path]
                etag = self.etags.get(request.path)
            start = request.range_start()
            if_range = request.headers.get("if-range")
            if start is not None and if_range is not None and if_range != etag:
                start = None
            self.serve_file(handler, request.path, data, start, etag, request.range_end() if start is not None else None)
        else:
            self.reply(handler, 404, b"<html><body>Not Found</body></html>", "text/html")

    @staticmethod
    def reply(handler, status, body, content_type="text/plain"):
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(body)

    def change_file(self, path, data, etag):
        """Puts another copy of the file in place, as a new release does."""
        with self.lock:
            self.files[path] = data
            self.etags[path] = etag

    def sent_bytes(self, path):
        with self.lock:
            return self.sent.get(path, 0)

    def serve_file(self, handler, path, data, start, etag=None, range_end=None):
        mode = self.file_modes.get(path, self.file_mode)
        end = min(range_end or len(data), len(data))
        if mode == "short":
            end = min(end, len(data) - 1000)
            if start is not None and start >= end:
                self.reply(handler, 404, b"gone")
                return
        first = start or 0
        handler.send_response(200 if start is None else 206)
        handler.send_header("Content-Type", "application/octet-stream")
        last = min(range_end or len(data), len(data)) - 1
        handler.send_header("Content-Length", str(last + 1 - first))
        if start is not None:
            handler.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        if etag is not None:
            handler.send_header("ETag", etag)
        handler.send_header("Connection", "close")
        handler.end_headers()
        if mode == "cut":
            end = min(end, first + 4096)
        step = {"slow": 4096, "rate": 1024}.get(mode, 65536)
        began = time.monotonic()
        try:
            for offset in range(first, end, step):
                if mode == "rate":
                    # Paced against the reply's start, so the rate holds however the sleeps fall.
                    time.sleep(max(0.0, began + (offset - first) / self.rate - time.monotonic()))
                piece = data[offset:min(offset + step, end)]
                handler.wfile.write(piece)
                with self.lock:
                    self.sent[path] = self.sent.get(path, 0) + len(piece)
                if mode == "slow":
                    time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass


def settings_file(version=None, update_url=None, page=None):
    """A settings file in the publisher's layout (bytes, GBK); None leaves a key out."""
    lines = [b"[Assist]"]
    if version is not None:
        lines.append(b"Tilvoro.executever=" + version)
    if update_url is not None:
        lines.append(b"Tilvoro.executeurl=" + update_url)
    lines.append(b"[Setup]")
    if page is not None:
        lines.append(b"url=" + page)
    return b"\r\n".join(lines) + b"\r\n"
