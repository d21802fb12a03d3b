"""The HTTP side of the service: one handler per TCP connection records each
request, plays scripted answers, serves the agent's API and upgrades the
command channel; requests under /_dev/ go to the control API.

Agent API (access key in the "secureauth-accessKey" header; answers are JSON
objects; refusals carry {"message": ...}):
    GET    /agent/api/1.0/agent/register             header: enrolment token with
           every "-" written "$$"; body {"data": {"hostname", "entity", "tag",
           "version", "platform"}} -> {"id", "username", "tenant",
           "access_key", "signing_public_key"}
    GET    /auth/api/1.0/user/me/tokens              -> {"tokens": [{"id", "name",
           "expiry", "created_at"}]}
    PUT    /auth/api/1.0/user/me/token               {"data": {"name", "expiry"}}
           -> {"token": new access key, "id": its token id}
    DELETE /auth/api/1.0/user/me/token               {"data": {"token": id}} -> {}
    GET    /agent/api/1.0/agent/connect              -> {"url": "ws://host/channel/",
           "token": one-time channel token}; the agent opens url+tenant+"/"+token
    GET    /agent/api/1.0/agent/package/P/ID/KEY     -> {"source": download URL}
    GET    /agent/api/1.0/agent/update               {"data": {"tag", "platform"}}
           -> {"versions": {version: sha512 hex}}
    GET    /agent/api/1.0/agent/update/P/TAG/VER     -> {"source": download URL}
    GET    /files/NAME                               archive bytes, no access key
    GET    /channel/TENANT/TOKEN                     WebSocket upgrade
"""

import base64
import binascii
import http.server
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from . import control
from .canonical_json import JsonError, dumps, read_json
from .settings import ACCESS_KEY_HEADER, HOST, MAX_API_BODY, MAX_CONTROL_BODY
from .state import ApiError
from .websocket import WsConnection, ws_accept

conn_ctx = threading.local()
_LOOPBACK_HOST_RE = re.compile(r"^(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?$", re.I)


class _BodyError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StelvikDevService/1.0"
    sys_version = ""

    def setup(self):
        self.svc = self.server.svc
        self.timeout = self.svc.idle_timeout
        # Frames go out as header and payload writes: without this, Nagle's
        # algorithm holds the payload until the peer's delayed ACK.
        try:
            self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        super().setup()
        self.conn_no = getattr(conn_ctx, "conn_no", 0)
        self.is_tls = isinstance(self.connection, ssl.SSLSocket)

    def log_message(self, fmt, *args):
        if self.svc.verbose:
            sys.stderr.write("[devservice] %s %s\n" % (self.address_string(), fmt % args))

    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _read_body(self, limit):
        te = self.headers.get("Transfer-Encoding")
        if te is not None:
            if te.strip().lower() != "chunked":
                raise _BodyError(501, "unsupported transfer encoding")
            return self._read_chunked(limit)
        cl = self.headers.get_all("Content-Length") or []
        if not cl:
            return b""
        if len(set(v.strip() for v in cl)) != 1 or not cl[0].strip().isdigit():
            raise _BodyError(400, "bad Content-Length")
        n = int(cl[0])
        if n > limit:
            raise _BodyError(413, "request body too large")
        data = self.rfile.read(n)
        if len(data) != n:
            raise _BodyError(400, "request body ended early")
        return data

    def _read_chunked(self, limit):
        parts, total = [], 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise _BodyError(400, "bad chunk size") from None
            if size == 0:
                break
            total += size
            if total > limit:
                raise _BodyError(413, "request body too large")
            chunk = self.rfile.read(size)
            if len(chunk) != size or self.rfile.read(2) != b"\r\n":
                raise _BodyError(400, "bad chunk")
            parts.append(chunk)
        while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
            pass
        return b"".join(parts)

    def _record_status(self, status):
        entry, self._entry = getattr(self, "_entry", None), None
        if entry is not None:
            self.svc.set_status(entry, status)

    def send_response(self, code, message=None):
        # Recorded before the answer leaves, so that a client that reads
        # the request log as soon as it has its answer finds the status.
        self._record_status(code)
        super().send_response(code, message)

    def _respond(self, status, body=b"", headers=(), content_type="application/json"):
        self.send_response(status)
        names = set()
        for name, value in headers:
            self.send_header(name, value)
            names.add(name.lower())
        bodyless = status < 200 or status in (204, 304)
        if not bodyless:
            if content_type and "content-type" not in names:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        if self.close_connection and "connection" not in names:
            self.send_header("Connection", "close")
        self.end_headers()
        if not bodyless and self.command != "HEAD":
            self.wfile.write(body)
        return status

    def _json(self, status, obj, headers=()):
        return self._respond(status, dumps(obj), headers)

    def _base_host(self):
        host = self.headers.get("Host", "")
        if _LOOPBACK_HOST_RE.match(host):
            return host
        return "%s:%d" % (HOST, self.connection.getsockname()[1])

    def _base_url(self):
        return "%s://%s" % ("https" if self.is_tls else "http", self._base_host())

    def _raw_target(self):
        # self.path has leading slashes collapsed by http.server; the service
        # must see the target exactly as sent (an endpoint with "//" is a
        # different resource).
        words = self.requestline.split()
        return words[1] if len(words) >= 2 else self.path

    def _dispatch(self):
        self._entry = None  # the request log entry of this request, once recorded
        target = self._raw_target()
        if target.startswith(("http://", "https://")):
            split = urllib.parse.urlsplit(target)
            path, query = split.path or "/", split.query
        else:
            path, _, query = target.partition("?")
        control = path.startswith("/_dev/") or path == "/_dev"
        if self.server.control_only and not control:
            self._json(404, {"message": "not found"})
            return
        try:
            body = self._read_body(MAX_CONTROL_BODY if control else MAX_API_BODY)
        except _BodyError as e:
            self.close_connection = True
            self._json(e.status, {"message": str(e)})
            return
        if control:
            self._control(path, query, body)
            return
        self._entry = entry = self.svc.record_request({
            "conn": self.conn_no, "tls": self.is_tls, "method": self.command,
            "target": target, "path": path, "query": query,
            "version": self.request_version, "headers": [[k, v] for k, v in self.headers.items()],
        }, body)
        status = None
        try:
            answer = self.svc.take_script(self.command, path)
            if answer is not None:
                if answer.get("delay"):
                    time.sleep(answer["delay"])
                if answer.get("drop"):
                    self._record_status(0)
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    status = 0
                    return
                if not answer.get("pass"):
                    status = self._respond(answer["status"], answer["body"], answer["headers"],
                                           content_type="application/json")
                    return
            status = self._api(path, query, body)
        except Upgraded:
            # Logged as 101 before the channel takes over this thread.
            status = 101
            raise
        except ApiError as e:
            status = self._json(e.status, {"message": e.message}, e.headers)
        finally:
            self._record_status(status)  # when no answer went out

    def _parse_data(self, body, members):
        """The "data" object of a request body, with the named text members."""
        try:
            value = read_json(body, keep_ints=True)
        except JsonError as e:
            raise ApiError(400, "invalid JSON body: %s" % e) from None
        if not isinstance(value, dict) or not isinstance(value.get("data"), dict):
            raise ApiError(400, "body must be an object with a \"data\" object")
        data = value["data"]
        for name in members:
            if not isinstance(data.get(name), str):
                raise ApiError(400, "data.%s must be a string" % name)
        return data

    def _auth(self):
        return self.svc.authenticate(self.headers.get(ACCESS_KEY_HEADER))

    def _api(self, path, query, body):
        method = self.command
        segs = [urllib.parse.unquote(s) for s in path.split("/")[1:]]
        routes = {
            "/agent/api/1.0/agent/register": ("GET", self._register),
            "/auth/api/1.0/user/me/tokens": ("GET", self._list_tokens),
            "/agent/api/1.0/agent/connect": ("GET", self._connect),
            "/agent/api/1.0/agent/update": ("GET", self._update_check),
        }
        if path in routes:
            want, fn = routes[path]
            if method != want:
                raise ApiError(405, "method not allowed", [("Allow", want)])
            return fn(body)
        if path == "/auth/api/1.0/user/me/token":
            if method == "PUT":
                return self._create_token(body)
            if method == "DELETE":
                return self._delete_token(body)
            raise ApiError(405, "method not allowed", [("Allow", "PUT, DELETE")])
        if len(segs) == 8 and segs[:5] == ["agent", "api", "1.0", "agent", "package"]:
            self._require(method, "GET")
            return self._package_location(*segs[5:])
        if len(segs) == 8 and segs[:5] == ["agent", "api", "1.0", "agent", "update"]:
            self._require(method, "GET")
            return self._release_location(*segs[5:])
        if len(segs) == 2 and segs[0] == "files":
            self._require(method, "GET", "HEAD")
            return self._serve_file(segs[1])
        if len(segs) == 3 and segs[0] == "channel":
            self._require(method, "GET")
            return self._upgrade(segs[1], segs[2])
        raise ApiError(404, "not found")

    @staticmethod
    def _require(method, *allowed):
        if method not in allowed:
            raise ApiError(405, "method not allowed", [("Allow", ", ".join(allowed))])

    def _register(self, body):
        sent = self.headers.get(ACCESS_KEY_HEADER)
        if not sent:
            raise ApiError(401, "missing enrolment token")
        data = self._parse_data(body, ("hostname", "entity", "tag", "version", "platform"))
        fields = {k: data[k] for k in ("hostname", "entity", "tag", "version", "platform")}
        return self._json(200, self.svc.enrol(sent, fields))

    def _list_tokens(self, body):
        agent, _ = self._auth()
        return self._json(200, {"tokens": self.svc.list_tokens(agent)})

    def _create_token(self, body):
        agent, _ = self._auth()
        data = self._parse_data(body, ("name",))
        expiry = data.get("expiry")
        if isinstance(expiry, bool) or not isinstance(expiry, int):
            raise ApiError(400, "data.expiry must be an integer")
        if expiry <= time.time():
            raise ApiError(400, "data.expiry lies in the past")
        tok = self.svc.create_token(agent, data["name"], expiry)
        return self._json(200, {"token": tok["key"], "id": tok["id"]})

    def _delete_token(self, body):
        agent, _ = self._auth()
        data = self._parse_data(body, ("token",))
        if not self.svc.delete_token(agent, data["token"]):
            raise ApiError(404, "token not found")
        return self._json(200, {})

    def _connect(self, body):
        agent, _ = self._auth()
        token = self.svc.new_channel_token(agent)
        url = self.svc.behaviour["url"]
        if url is None:
            url = "%s://%s/channel/" % ("wss" if self.is_tls else "ws", self._base_host())
        return self._json(200, {"url": url, "token": token})

    def _source(self, rec):
        if rec.get("source"):
            return rec["source"]
        return self._base_url() + "/files/" + urllib.parse.quote(rec["file"])

    def _package_location(self, platform, package_id, key):
        self._auth()
        with self.svc.lock:
            rec = self.svc.packages.get((platform, package_id, key))
        if rec is None:
            raise ApiError(404, "package not found")
        return self._json(200, {"source": self._source(rec)})

    def _update_check(self, body):
        self._auth()
        data = self._parse_data(body, ("tag", "platform"))
        with self.svc.lock:
            versions = {r["version"]: r["sha512"] for (p, t, _), r in self.svc.releases.items()
                        if p == data["platform"] and t == data["tag"]}
        return self._json(200, {"versions": versions})

    def _release_location(self, platform, tag, version):
        self._auth()
        with self.svc.lock:
            rec = self.svc.releases.get((platform, tag, version))
        if rec is None:
            raise ApiError(404, "release not found")
        return self._json(200, {"source": self._source(rec)})

    def _serve_file(self, name):
        rec = self.svc.get_file(name)
        if rec is None:
            raise ApiError(404, "file not found")
        if rec["data"] is not None:
            return self._respond(200, rec["data"], content_type="application/zip")
        try:
            f = open(rec["path"], "rb")
        except OSError:
            raise ApiError(404, "file not found") from None
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command != "HEAD":
                left = size
                while left > 0:
                    chunk = f.read(min(left, 1 << 16))
                    if not chunk:
                        # The file shrank under us; the length is already sent.
                        self.close_connection = True
                        break
                    self.wfile.write(chunk)
                    left -= len(chunk)
        return 200

    def _upgrade(self, tenant, token):
        h = self.headers
        if "websocket" not in h.get("Upgrade", "").lower() or "upgrade" not in [
                t.strip().lower() for t in h.get("Connection", "").split(",")]:
            raise ApiError(426, "websocket upgrade required", [("Upgrade", "websocket")])
        if h.get("Sec-WebSocket-Version", "").strip() != "13":
            raise ApiError(426, "unsupported websocket version",
                           [("Sec-WebSocket-Version", "13")])
        key = h.get("Sec-WebSocket-Key", "").strip()
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                raise ValueError
        except (ValueError, binascii.Error):
            raise ApiError(400, "bad Sec-WebSocket-Key") from None
        agent_id = self.svc.take_channel_token(tenant, token)
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", ws_accept(key))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        initial = self._drain_buffered()
        conn = self.svc.open_connection(
            lambda cid: WsConnection(self.svc, cid, self.connection, initial),
            {"agent_id": agent_id, "tenant": tenant, "path": self._raw_target(),
             "tcp_conn": self.conn_no, "tls": self.is_tls})
        threading.current_thread().name = "channel-%d" % conn.id
        raise Upgraded(conn)

    def _drain_buffered(self):
        # Bytes the client sent right after the upgrade request may already
        # sit in the buffered reader; the frame loop must see them first.
        self.connection.setblocking(False)
        try:
            data = self.rfile.peek()
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError, OSError):
            data = b""
        if data:
            data = self.rfile.read(len(data))
        return data or b""

    def _control(self, path, query, body):
        status, answer = control.answer(self.svc, self.server.stop_all, self.command,
                                        path, query, body)
        self._respond(status, answer)


class Upgraded(Exception):
    """Raised once a request became the command channel: the listener runs the
    channel on this thread."""

    def __init__(self, conn):
        super().__init__("upgraded")
        self.conn = conn
