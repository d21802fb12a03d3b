"""The HTTP client and the service request layer under Wine, against the
development web service.

Requests are made by http_probe.exe (one command per run, a JSON line per
request); what arrived is read back from the service's request log. Test
certificates are made here with openssl and trusted only in the private
Wine prefix of the test run.
"""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import LAUNCHER, PREFIX, SOURCE, WINE, AgentFolder, win_path

sys.path.insert(0, str(SOURCE / "devservice"))
from devclient import DevServiceProcess  # noqa: E402

PROBE = LAUNCHER.with_name("http_probe.exe")
CONNECT = "/agent/api/1.0/agent/connect"
TOO_MANY_REDIRECTS = "stopped after 10 redirects"
MAX_RETRIES = "maximum retry attempts exceeded"
# Not a loopback address, so a proxy applies to it; yet a direct connection
# to it reaches this machine's loopback (Linux connects 0.0.0.0 there), so
# no test traffic leaves the machine.
FAR_HOST = "0.0.0.0"


def host_env():
    """The Linux environment for Wine, without proxy settings of the host
    (Wine would hand them to the program)."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def probe(*args, env=None, timeout=120):
    """Runs http_probe.exe; returns its exit code and the parsed lines."""
    with tempfile.TemporaryDirectory(prefix="stelvik-http-") as tmp:
        root = Path(tmp)
        exit_file = root / "exit-code"
        (root / "temp").mkdir()
        win_env = {"TEMP": win_path(root / "temp"), "TMP": win_path(root / "temp")}
        win_env.update(env or {})
        cmd = [WINE, str(LAUNCHER), win_path(exit_file)]
        cmd += [f"{k}={v}" for k, v in win_env.items()]
        cmd += ["--", win_path(PROBE), *[str(a) for a in args]]
        # The launcher writes the exit file whatever the probe does; with
        # none and nothing said, Wine under load did not start the launcher
        # at all (seen once in a full run), which is tried once more.
        for attempt in range(2):
            p = subprocess.run(cmd, capture_output=True, timeout=timeout, env=host_env(), cwd=root)
            if exit_file.exists() or p.stdout or p.stderr:
                break
        code = int(exit_file.read_text()) if exit_file.exists() else -1
    lines = [json.loads(line) for line in p.stdout.decode("utf-8").splitlines() if line.strip()]
    if code == -1 or not lines:
        raise AssertionError("http_probe %s gave no result (exit %d): %s" % (
            args, code, p.stderr.decode("utf-8", "replace")[-2000:]))
    return code, lines


def header(entry, name):
    """The values of a recorded request's header, by exact name."""
    return [v for k, v in entry["headers"] if k == name]


def header_names(entry):
    return [k for k, _ in entry["headers"]]


class RawServer:
    """A loopback listener run by a function per accepted connection; keeps
    the first line of each request it reads."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.lines = []
        self.conns = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.handler, args=(self, conn), daemon=True).start()

    def read_head(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        self.lines.append(data.split(b"\r\n")[0].decode("latin-1"))
        return data

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dev = DevServiceProcess().start()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()

    def setUp(self):
        self.dev.clear_scripts()
        self.dev.clear_requests()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.dev.port, path)

    def test_requests_arrive_as_sent(self):
        self.dev.script("/auth/api/1.0/user/me/token", [{"status": 200, "json": {"token": "t"}}],
                        method="PUT")
        self.dev.script("/auth/api/1.0/user/me/token", [{"status": 200, "json": {}}],
                        method="DELETE")
        self.dev.script("/agent/api/1.0/agent/register", [{"status": 201, "json": {"id": "a"}}])
        self.dev.script(CONNECT, [{"status": 200, "json": {"url": "ws://x/", "token": "c"}}])
        cases = [
            # method, endpoint, key, data, expected body
            ("PUT", "/auth/api/1.0/user/me/token", "key-1",
             {"data": {"name": "<n&m>", "expiry": 1700000000}},
             b'{"data":{"expiry":1700000000,"name":"\\u003cn\\u0026m\\u003e"}}', 200),
            ("GET", "agent/api/1.0/agent/register", "ab$$cd",
             {"data": {"hostname": "pc", "tag": "stable"}},
             b'{"data":{"hostname":"pc","tag":"stable"}}', 201),
            ("DELETE", "auth/api/1.0/user/me/token", "new-key", {"data": {"token": "id-1"}},
             b'{"data":{"token":"id-1"}}', 200),
            ("GET", CONNECT, "", None, b"", 200),
        ]
        for method, endpoint, key, data, body, status in cases:
            with self.subTest(method=method, endpoint=endpoint):
                after = self.dev.last_request_seq()
                args = ["request", self.dev.url, key, method, endpoint]
                if data is not None:
                    args.append(json.dumps(data))
                code, [out] = probe(*args)
                self.assertEqual(code, 0, out)
                self.assertEqual(out["status"], status)
                [r] = self.dev.requests(after=after)
                self.assertEqual(r["method"], method)
                self.assertEqual(r["target"], "/" + endpoint.lstrip("/"))
                # The header name exactly as written on the wire; sent even
                # when the key is empty.
                self.assertEqual(header(r, "Secureauth-Accesskey"), [key])
                self.assertEqual(base64.b64decode(r["body_b64"]), body)
                if data is None:
                    self.assertNotIn("Content-Type", header_names(r))
                    self.assertEqual(header(r, "Content-Length"), [])
                else:
                    self.assertEqual(header(r, "Content-Type"), ["application/json"])
                    self.assertEqual(header(r, "Content-Length"), [str(len(body))])

    def test_status_outside_2xx_is_an_error(self):
        code, [out] = probe("request", self.dev.url, "k", "GET", "/no/such/endpoint")
        self.assertEqual(code, 1)
        self.assertEqual(out["error"], "request failed with status code 404")

    def test_kept_alive_connection_is_reused_by_new_clients(self):
        self.dev.script("/ping", [{"status": 200, "json": {}, "count": 3}])
        code, outs = probe("send", "GET", self.url("/ping"), "-n", 3)
        self.assertEqual(code, 0, outs)
        conns = [r["conn"] for r in self.dev.requests(path="/ping")]
        self.assertEqual(len(conns), 3)
        self.assertEqual(len(set(conns)), 1, conns)

    def test_concurrent_clients(self):
        self.dev.script("/many", [{"status": 200, "json": {}, "count": 40}])
        code, [out] = probe("concurrent", 8, 5, self.url("/many"))
        self.assertEqual(out, {"ok": 40, "errors": []})

    def test_redirects_ten_followed_eleventh_fails(self):
        for hops, ok in ((10, True), (11, False)):
            with self.subTest(hops=hops):
                self.dev.clear_requests()
                # Relative and absolute Locations alternate.
                answers = [{"status": 302 if i % 2 else 301,
                            "headers": {"Location": "/r" if i % 2 else self.url("/r")}}
                           for i in range(hops)]
                self.dev.script("/r", answers + [{"status": 200, "json": {"done": True}}],
                                replace=True)
                code, [out] = probe("send", "GET", self.url("/r"), "-H", "Secureauth-Accesskey: k")
                sent = self.dev.requests(path="/r")
                if ok:
                    self.assertEqual(out["status"], 200, out)
                    self.assertEqual(json.loads(out["body"]), {"done": True})
                    self.assertEqual(len(sent), 11)
                else:
                    self.assertEqual(code, 1)
                    self.assertTrue(out["error"].endswith(": " + TOO_MANY_REDIRECTS), out)
                    self.assertEqual(len(sent), 11)
                # Headers go along; the short redirect bodies are read, so
                # one connection serves the whole chain.
                self.assertTrue(all(header(r, "Secureauth-Accesskey") == ["k"] for r in sent))
                self.assertEqual(len({r["conn"] for r in sent}), 1)

    def test_redirect_methods_and_bodies(self):
        cases = [
            (301, "PUT", "GET", b""),
            (302, "DELETE", "GET", b""),
            (303, "GET", "GET", b""),
            (307, "PUT", "PUT", b'{"a":1}'),
            (308, "GET", "GET", b'{"a":1}'),
        ]
        for status, method, next_method, next_body in cases:
            with self.subTest(status=status, method=method):
                self.dev.clear_requests()
                self.dev.script("/from", [{"status": status, "headers": {"Location": "to"}}],
                                replace=True)
                self.dev.script("/to", [{"status": 200, "json": {}}], replace=True)
                code, [out] = probe("send", method, self.url("/from"), "-H",
                                    "Content-Type: application/json", "-d", '{"a":1}')
                self.assertEqual(out.get("status"), 200, out)
                [first] = self.dev.requests(path="/from")
                [second] = self.dev.requests(path="/to")
                self.assertEqual(base64.b64decode(first["body_b64"]), b'{"a":1}')
                self.assertEqual(second["method"], next_method)
                self.assertEqual(base64.b64decode(second["body_b64"]), next_body)
                self.assertEqual("Content-Type" in header_names(second), bool(next_body))

    def test_access_key_only_to_its_origin(self):
        # "localhost" and "127.0.0.1" are one server but two origins.
        other = "http://localhost:%d" % self.dev.port
        cases = [
            # Location, whether the key goes along
            ("/to", True),
            (self.url("/to"), True),
            (other + "/to", False),
        ]
        for location, keeps_key in cases:
            with self.subTest(location=location):
                self.dev.clear_requests()
                self.dev.script(CONNECT, [{"status": 302, "headers": {"Location": location}}],
                                replace=True)
                self.dev.script("/to", [{"status": 200, "json": {"ok": True}}], replace=True)
                code, [out] = probe("request", self.dev.url, "k", "GET", CONNECT)
                self.assertEqual(out.get("object"), {"ok": True}, out)
                [first] = self.dev.requests(path=CONNECT)
                [second] = self.dev.requests(path="/to")
                self.assertEqual(header(first, "Secureauth-Accesskey"), ["k"])
                self.assertEqual(header(second, "Secureauth-Accesskey"),
                                 ["k"] if keeps_key else [])

    def test_stalled_peer_ends_with_a_time_out(self):
        def handler(server, conn):
            server.read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(30)
        server = RawServer(handler)
        self.addCleanup(server.close)
        self.dev.script("/stall", [{"status": 200, "json": {}, "delay": 30}])
        cases = [
            ("no answer", self.url("/stall")),
            ("body stops", "http://127.0.0.1:%d/stall" % server.port),
        ]
        for name, url in cases:
            with self.subTest(name):
                code, [out] = probe("send", "GET", url, "-t", 2000, timeout=60)
                print("\nstalled peer (%s): failed after %.2f s" % (
                    name, out["elapsed_ms"] / 1000), file=sys.stderr)
                self.assertEqual(code, 1, out)
                self.assertEqual(out["kind"], "timeout", out)
                self.assertGreaterEqual(out["elapsed_ms"], 1900)
                self.assertLess(out["elapsed_ms"], 15000)

    def test_server_errors_four_tries_two_seconds_apart(self):
        self.dev.script(CONNECT, [{"status": 503, "json": {}, "count": 4}])
        code, [out] = probe("request", self.dev.url, "k", "GET", CONNECT)
        self.assertEqual(code, 1)
        self.assertEqual(out["error"], MAX_RETRIES)
        sent = self.dev.requests(path=CONNECT)
        self.assertEqual(len(sent), 4)
        gaps = [b["time"] - a["time"] for a, b in zip(sent, sent[1:])]
        print("\n503 x4: %.2f s in all, gaps %s s" % (
            out["elapsed_ms"] / 1000, ", ".join("%.2f" % g for g in gaps)), file=sys.stderr)
        # Four waits of 2 s: three between the tries, one before giving up.
        self.assertGreaterEqual(out["elapsed_ms"], 7900)
        for g in gaps:
            self.assertGreaterEqual(g, 1.9)
            self.assertLess(g, 5)

    def test_rate_limit_waits_retry_after(self):
        cases = [("3", 2.9, 5), ("Wed, 21 Oct 2015 07:28:00 GMT", 0, 1.5)]
        for retry_after, low, high in cases:
            with self.subTest(retry_after=retry_after):
                self.dev.clear_requests()
                self.dev.script(CONNECT, [
                    {"status": 429, "headers": {"Retry-After": retry_after}, "json": {}},
                    {"status": 200, "json": {"url": "u"}}], replace=True)
                code, [out] = probe("request", self.dev.url, "k", "GET", CONNECT)
                self.assertEqual(code, 0, out)
                self.assertEqual(out["object"], {"url": "u"})
                sent = self.dev.requests(path=CONNECT)
                self.assertEqual(len(sent), 2)
                gap = sent[1]["time"] - sent[0]["time"]
                print("\n429 Retry-After %r: retried after %.2f s" % (retry_after, gap),
                      file=sys.stderr)
                self.assertGreaterEqual(gap, low)
                self.assertLess(gap, high)

    def test_slow_answer_has_no_time_out(self):
        # Longer than the 10 s that bound the TLS handshake.
        self.dev.script("/slow", [{"status": 200, "json": {"late": True}, "delay": 12}])
        code, [out] = probe("send", "GET", self.url("/slow"))
        self.assertEqual(out.get("status"), 200, out)
        self.assertGreaterEqual(out["elapsed_ms"], 11900)

    def test_body_cut_short_is_an_error(self):
        def handler(server, conn):
            server.read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            conn.close()
        server = RawServer(handler)
        self.addCleanup(server.close)
        code, [out] = probe("send", "GET", "http://127.0.0.1:%d/cut" % server.port)
        self.assertEqual(code, 1)
        self.assertTrue(out["error"].endswith(": unexpected EOF"), out)

    def test_download_streams_the_body(self):
        data = os.urandom(3 * 1024 * 1024 + 17)
        self.dev.add_file("pkg.zip", data)
        with tempfile.TemporaryDirectory(prefix="stelvik-dl-") as tmp:
            target = Path(tmp) / "out.bin"
            code, [out] = probe("download", self.url("/files/pkg.zip"), win_path(target))
            self.assertEqual(code, 0, out)
            self.assertEqual(out["bytes"], len(data))
            self.assertGreater(out["pieces"], 1)
            self.assertEqual(target.read_bytes(), data)
            code, [out] = probe("download", self.url("/files/missing.zip"), win_path(target))
            self.assertEqual(out["error"], "bad status: 404")

    def test_http_proxy_from_environment(self):
        self.dev.script("/via", [{"status": 200, "json": {}, "count": 20}])
        # The development service is the proxy and the destination both: a
        # proxied request arrives with the absolute URL as its target.
        target = "http://%s:%d/via?q=1" % (FAR_HOST, self.dev.port)
        proxy = "127.0.0.1:%d" % self.dev.port
        cases = [
            # environment, whether the request goes through the proxy
            ({"HTTP_PROXY": proxy}, True),
            ({"http_proxy": "http://" + proxy}, True),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "example.com, 10.0.0.0/8"}, True),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "%s:1" % FAR_HOST}, True),
            ({"HTTP_PROXY": proxy, "NO_PROXY": FAR_HOST}, False),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "%s:%d" % (FAR_HOST, self.dev.port)}, False),
            ({"HTTP_PROXY": proxy, "NO_PROXY": "0.0.0.0/8"}, False),
            ({"HTTP_PROXY": proxy, "no_proxy": "*"}, False),
            ({"HTTPS_PROXY": proxy}, False),
            ({}, False),
        ]
        for env, proxied in cases:
            with self.subTest(env=env):
                after = self.dev.last_request_seq()
                code, [out] = probe("send", "GET", target, "-H", "Secureauth-Accesskey: k",
                                    env=env)
                self.assertEqual(out.get("status"), 200, out)
                [r] = self.dev.requests(after=after)
                self.assertEqual(r["target"], target if proxied else "/via?q=1")
                self.assertEqual(header(r, "Host"), ["%s:%d" % (FAR_HOST, self.dev.port)])
                self.assertEqual(header(r, "Secureauth-Accesskey"), ["k"])
        # Loopback hosts never go through a proxy.
        self.dev.script("/direct", [{"status": 200, "json": {}}])
        code, [out] = probe("send", "GET", self.url("/direct"),
                            env={"HTTP_PROXY": "127.0.0.1:1", "NO_PROXY": ""})
        self.assertEqual(out.get("status"), 200, out)
        [r] = self.dev.requests(path="/direct")
        self.assertEqual(r["target"], "/direct")

    def test_proxy_credentials_answer_a_challenge(self):
        self.dev.script("/auth", [
            {"status": 407, "headers": {"Proxy-Authenticate": 'Basic realm="p"'}, "json": {}},
            {"status": 200, "json": {}}])
        env = {"HTTP_PROXY": "http://us%%3Aer:p%%40ss@127.0.0.1:%d" % self.dev.port}
        code, [out] = probe("send", "GET", "http://%s:%d/auth" % (FAR_HOST, self.dev.port),
                            env=env)
        self.assertEqual(out.get("status"), 200, out)
        first, second = self.dev.requests(path="/auth")
        self.assertEqual(header(first, "Proxy-Authorization"), [])
        self.assertEqual(header(second, "Proxy-Authorization"),
                         ["Basic " + base64.b64encode(b"us:er:p@ss").decode()])

    def test_https_proxy_gets_a_connect(self):
        def handler(server, conn):
            server.read_head(conn)
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
        server = RawServer(handler)
        self.addCleanup(server.close)
        # Sent directly, the handshake would arrive there instead.
        target = "https://%s:%d/x" % (FAR_HOST, server.port)
        code, [out] = probe("send", "GET", target,
                            env={"HTTPS_PROXY": "http://127.0.0.1:%d" % server.port})
        self.assertEqual(server.lines, ["CONNECT %s:%d HTTP/1.1" % (FAR_HOST, server.port)])
        self.assertNotEqual(out.get("status"), 200, out)

    def test_tls_handshake_time_out(self):
        # Accepts connections and never answers.
        server = RawServer(lambda s, c: None)
        self.addCleanup(server.close)
        code, [out] = probe("send", "GET", "https://127.0.0.1:%d/" % server.port)
        print("\nstalled TLS handshake failed after %.2f s" % (out["elapsed_ms"] / 1000),
              file=sys.stderr)
        self.assertEqual(code, 1)
        self.assertIn("error", out)
        self.assertGreaterEqual(out["elapsed_ms"], 9500)
        self.assertLess(out["elapsed_ms"], 25000)

    def test_host_name(self):
        code, [out] = probe("hostname")
        self.assertEqual(code, 0, out)
        self.assertEqual(out["hostname"].lower(), socket.gethostname().split(".")[0].lower())


class RecordingProxy:
    """A loopback HTTP proxy that passes everything on to 127.0.0.1 at the
    target's port, whatever its host, and records the request lines that go
    through it: CONNECT requests, and every request sent to it in absolute
    form (also the later ones on a kept-alive connection)."""

    REQUEST_LINE = re.compile(rb"(?:^|\r\n)([A-Z]+ http://[^ \r\n]+ HTTP/1\.[01])\r\n")

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.lines)

    def _record(self, line):
        with self.lock:
            self.lines.append(line)

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = client.recv(65536)
                if not chunk:
                    return
                data += chunk
            first = data.split(b"\r\n", 1)[0].decode("latin-1")
            method, target = first.split(" ")[:2]
            if method == "CONNECT":
                self._record(first)
                port = int(target.rsplit(":", 1)[1])
                forward = data.split(b"\r\n\r\n", 1)[1]
            else:
                port = int(re.match(r"http://[^/]*:(\d+)/", target).group(1))
                forward = data
            try:
                upstream = socket.create_connection(("127.0.0.1", port))
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                if method == "CONNECT":
                    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                threading.Thread(target=self._pump, args=(upstream, client, None),
                                 daemon=True).start()
                if forward:
                    upstream.sendall(forward)
                self._pump(client, upstream, None if method == "CONNECT" else forward)

    def _pump(self, source, sink, scanned):
        """Copies until either side ends; with `scanned` (the bytes sent so
        far), records each request line that passes."""
        counted = 0
        try:
            while True:
                if scanned is not None:
                    found = self.REQUEST_LINE.findall(scanned)
                    for line in found[counted:]:
                        self._record(line.decode("latin-1"))
                    counted = len(found)
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if scanned is not None:
                    scanned += data
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class MachineProxyTest(unittest.TestCase):
    """The machine's proxy setting for the system's HTTP client, which a
    service follows when its environment names no proxy. The setting is the
    prefix's, shared by every test of the run: each test clears it again,
    and the agent never takes loopback addresses through a proxy, so only
    requests to FAR_HOST (this file's alone) can meet it."""

    @classmethod
    def setUpClass(cls):
        cls.dev = DevServiceProcess(tokens=["ab-cd"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()

    def setUp(self):
        self.dev.clear_scripts()
        self.proxy = RecordingProxy()
        self.addCleanup(self.proxy.close)
        self.far = "http://%s:%d/" % (FAR_HOST, self.dev.port)
        self.addCleanup(probe, "machine-proxy", "clear")

    def set_machine_proxy(self, proxy, bypass=None):
        if proxy is None:
            code, [out] = probe("machine-proxy", "clear")
        else:
            args = ["machine-proxy", "set", proxy] + ([bypass] if bypass is not None else [])
            code, [out] = probe(*args)
        self.assertEqual(code, 0, out)
        code, [shown] = probe("machine-proxy", "show")
        self.assertEqual(shown, {"proxy": proxy, "bypass": None if proxy is None else bypass or ""})

    def test_api_request_download_and_channel_go_through_it(self):
        self.set_machine_proxy(self.proxy.address)

        self.dev.script(CONNECT, [{"status": 200, "json": {"url": "u"}}])
        code, [out] = probe("request", self.far, "k", "GET", CONNECT)
        self.assertEqual(code, 0, out)
        self.assertIn("GET %s%s HTTP/1.1" % (self.far[:-1], CONNECT), self.proxy.seen())

        data = os.urandom(256 * 1024)
        self.dev.add_file("via-proxy.zip", data)
        with tempfile.TemporaryDirectory(prefix="stelvik-dl-") as tmp:
            target = Path(tmp) / "out.bin"
            code, [out] = probe("download", self.far + "files/via-proxy.zip", win_path(target))
            self.assertEqual(code, 0, out)
            self.assertEqual(target.read_bytes(), data)
        self.assertIn("GET %sfiles/via-proxy.zip HTTP/1.1" % self.far, self.proxy.seen())

        # The agent itself: enrolment, key rotation and the connect request
        # to the web service, then the channel's WebSocket through a tunnel.
        self.dev.clear_scripts()
        self.dev.set_behaviour(url="ws://%s:%d/channel/" % (FAR_HOST, self.dev.port))
        self.addCleanup(self.dev.set_behaviour, url=None)
        tmp = tempfile.TemporaryDirectory(prefix="stelvik-e2e-")
        self.addCleanup(tmp.cleanup)
        agent = AgentFolder(tmp.name)
        after = max([c["id"] for c in self.dev.connections()] or [0])
        # Empty is unset to the agent (and Windows names ignore case): the
        # host's own proxy variables, which Wine would pass on, stay out.
        agent.start("-s", self.far, "-t", "ab-cd", env={"HTTP_PROXY": "", "HTTPS_PROXY": ""})
        try:
            self.dev.wait_for_connection(after=after, timeout=60)
        except TimeoutError as e:
            raise AssertionError("%s; proxy saw %s; agent's standard error:\n%s" % (
                e, self.proxy.seen(), agent.stop().err)) from e
        run = agent.stop()
        seen = self.proxy.seen()
        for line in ("GET %sagent/api/1.0/agent/register HTTP/1.1" % self.far,
                     "GET %s%s HTTP/1.1" % (self.far[:-1], CONNECT),
                     "CONNECT %s:%d HTTP/1.1" % (FAR_HOST, self.dev.port)):
            self.assertIn(line, seen, run.err)
        # The upgrade came out of the tunnel in origin form.
        upgrade = self.dev.requests(prefix="/channel/")[-1]
        self.assertTrue(upgrade["target"].startswith("/channel/"), upgrade)
        self.assertEqual(header(upgrade, "Host"), ["%s:%d" % (FAR_HOST, self.dev.port)])

    def test_bypass_list_and_environment(self):
        env_proxy = "127.0.0.1:%d" % self.dev.port
        mine = self.proxy.address
        cases = [
            # machine proxy, its bypass list, environment, route taken
            (mine, None, {}, "machine"),
            ("http=%s;https=127.0.0.1:1" % mine, None, {}, "machine"),
            ("https=127.0.0.1:1", None, {}, "direct"),
            (mine, FAR_HOST, {}, "direct"),
            (mine, "*.example.com;0.0.0.*", {}, "direct"),
            (mine, "%s:1" % FAR_HOST, {}, "machine"),
            (mine, "<local>", {}, "machine"),
            # The environment's proxy wins, and decides alone.
            (mine, None, {"HTTP_PROXY": env_proxy}, "environment"),
            (mine, None, {"HTTPS_PROXY": "127.0.0.1:1"}, "direct"),
            (None, None, {}, "direct"),
        ]
        self.dev.script("/route", [{"status": 200, "json": {}, "count": len(cases)}])
        for proxy, bypass, env, route in cases:
            with self.subTest(proxy=proxy, bypass=bypass, env=env):
                self.set_machine_proxy(proxy, bypass)
                before = len(self.proxy.seen())
                after = self.dev.last_request_seq()
                code, [out] = probe("request", self.far, "k", "GET", "route", env=env)
                self.assertEqual(code, 0, out)
                [r] = self.dev.requests(after=after)
                through_mine = self.proxy.seen()[before:]
                proxied = r["target"] == self.far + "route"
                self.assertEqual(proxied, route != "direct", r["target"])
                if route == "direct":
                    self.assertEqual(r["target"], "/route")
                self.assertEqual(through_mine,
                                 ["GET %sroute HTTP/1.1" % self.far] if route == "machine" else [])


def port_of_nothing():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca_and_server_cert(folder, name):
    """A CA and a server certificate for localhost signed by it; returns
    (CA in DER, server chain PEM, server key PEM)."""
    ca_key, ca_pem, ca_der = name + "-ca.key", name + "-ca.pem", name + "-ca.der"
    key, csr, pem, chain = name + ".key", name + ".csr", name + ".pem", name + "-chain.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
            "-days", "2", "-subj", "/CN=Stelvik test CA " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=localhost", cwd=folder)
    (folder / "ext.cnf").write_text(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", "ext.cnf", cwd=folder)
    openssl("x509", "-in", ca_pem, "-outform", "der", "-out", ca_der, cwd=folder)
    (folder / chain).write_bytes((folder / pem).read_bytes() + (folder / ca_pem).read_bytes())
    return folder / ca_der, folder / chain, folder / key


@unittest.skipIf(shutil.which("openssl") is None, "openssl is not installed")
class TlsTest(unittest.TestCase):
    """Server certificates checked against the system's trusted roots. The
    name is "localhost": Wine does not match certificates to IP addresses."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="stelvik-tls-")
        self.addCleanup(tmp.cleanup)
        self.folder = Path(tmp.name)

    def serve(self, name, trusted):
        ca_der, chain, key = make_ca_and_server_cert(self.folder, name)
        if trusted:
            code, [out] = probe("trust-ca", "add", win_path(ca_der))
            self.assertEqual(code, 0, out)
            self.addCleanup(probe, "trust-ca", "remove", win_path(ca_der))
        dev = DevServiceProcess(tls_cert=str(chain), tls_key=str(key)).start()
        self.addCleanup(dev.stop)
        dev.script(CONNECT, [{"status": 200, "json": {"url": "wss://x/"}}])
        return dev, "https://localhost:%d/" % dev.port

    def test_trusted_authority(self):
        dev, url = self.serve("trusted", trusted=True)
        code, [out] = probe("request", url, "k", "GET", CONNECT)
        self.assertEqual(code, 0, out)
        self.assertEqual(out["object"], {"url": "wss://x/"})
        [r] = dev.requests(path=CONNECT)
        self.assertTrue(r["tls"])
        self.assertEqual(header(r, "Secureauth-Accesskey"), ["k"])
        # Nor may a redirect take the request from https to plain http.
        target = "http://localhost:%d/plain?token=secret" % port_of_nothing()
        dev.script("/down", [{"status": 302, "headers": {"Location": target}}])
        code, [out] = probe("request", url, "k", "GET", "down")
        self.assertEqual(code, 1)
        self.assertIn("refused redirect from https to http", out["error"])
        self.assertNotIn("secret", out["error"])

    def test_untrusted_authority(self):
        dev, url = self.serve("untrusted", trusted=False)
        code, [out] = probe("request", url, "k", "GET", CONNECT)
        self.assertEqual(code, 1)
        # Windows reports a failed certificate check; Wine a failed channel.
        self.assertIn(out["code"], (12175, 12157, 12045))
        self.assertEqual(dev.requests(path=CONNECT), [])


if __name__ == "__main__":
    unittest.main()
