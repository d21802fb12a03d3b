"""Everything the service knows, in memory: the request log and scripted
answers, enrolment tokens, agents and their access keys, published files,
packages and releases, channel tokens and connections, and the messages the
agent sent. One lock guards it all; a condition wakes the control API's
waiting queries."""

import base64
import collections
import hashlib
import itertools
import secrets
import threading
import time
import urllib.parse
import uuid

from .canonical_json import JsonError, Style, decode_utf8, signature_text, write_json
from .settings import (ACCESS_KEY_LIFETIME, DEFAULT_TENANT, HOST, MAX_AGENTS,
                       MAX_ENROL_TOKENS, MAX_FILE_BYTES, MAX_LOG_BYTES,
                       MAX_LOG_ENTRIES, MAX_LOGGED_BODY, MAX_MESSAGE_BYTES,
                       MAX_MESSAGES, MAX_SCRIPTED_ANSWERS, MAX_TOKENS_PER_AGENT,
                       MAX_WAIT)
from .signing import SIG_VARIANTS
from .websocket import OP_TEXT, ws_frame


class ApiError(Exception):
    """A refusal of the agent's API: answered with status and {"message"}."""

    def __init__(self, status, message, headers=()):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = list(headers)


class BadControl(Exception):
    """A control request that cannot be done: answered 400 with {"error"}."""


def normalise_token(token):
    return token.replace("-", "$$")


def _now():
    return time.time()


def _entry_cost(entry):
    return len(entry["body"]) + len(entry["body_b64"]) + 1024


class ServiceState:
    """Everything the service knows; one lock and one condition guard it."""

    def __init__(self, signer, tenant=DEFAULT_TENANT, verbose=False, idle_timeout=300.0):
        self.signer = signer
        self.default_tenant = tenant
        self.verbose = verbose
        self.idle_timeout = idle_timeout
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.port = None
        self.control_port = None
        self.tls = False
        self.stopping = threading.Event()
        self.tls_failures = collections.deque(maxlen=50)
        self.tls_failure_count = 0
        self._reset_logs()
        self._reset_state()

    def _reset_logs(self):
        self.requests = collections.deque()
        self.request_bytes = 0
        self.request_seq = itertools.count(1)
        self.last_request_seq = 0
        self.scripts = []
        self.messages = collections.deque()
        self.message_bytes = 0
        self.message_seq = itertools.count(1)
        self.last_message_seq = 0
        self.behaviour = {"url": None, "echo": False, "token_ttl": 120.0,
                          "burst_on_connect": None}

    def _reset_state(self):
        self.enrol_tokens = {}      # normalised token -> record
        self.agents = {}            # agent id -> record
        self.access_keys = {}       # access key -> (agent id, token id)
        self.channel_tokens = {}    # channel token -> (agent id, tenant, expiry)
        self.files = {}             # name -> record
        self.file_bytes = 0
        self.packages = {}          # (platform, id, key) -> record
        self.releases = {}          # (platform, tag, version) -> record
        if not hasattr(self, "connections"):
            self.connections = collections.OrderedDict()
            self.conn_objects = {}
            self.conn_seq = itertools.count(1)
            self.last_conn_id = 0

    def service_url(self):
        return "%s://%s:%d/" % ("https" if self.tls else "http", HOST, self.port)

    def reset(self, state=False):
        with self.lock:
            self._reset_logs()
            if state:
                self._reset_state()
            self.cond.notify_all()

    def record_request(self, entry, body):
        with self.lock:
            seq = next(self.request_seq)
            self.last_request_seq = seq
            stored = body[:MAX_LOGGED_BODY]
            entry.update({
                "seq": seq,
                "time": _now(),
                "body": decode_utf8(stored),
                "body_b64": base64.b64encode(stored).decode("ascii"),
                "body_size": len(body),
                "body_truncated": len(stored) < len(body),
                "status": None,
            })
            self.requests.append(entry)
            self.request_bytes += _entry_cost(entry)
            while self.requests and (len(self.requests) > MAX_LOG_ENTRIES or
                                     self.request_bytes > MAX_LOG_BYTES):
                self.request_bytes -= _entry_cost(self.requests.popleft())
            self.cond.notify_all()
            return entry

    def set_status(self, entry, status):
        with self.lock:
            entry["status"] = status
            self.cond.notify_all()

    def query_requests(self, after, wait, path=None, prefix=None, method=None):
        def select_entries():
            return [dict(e) for e in self.requests
                    if e["seq"] > after
                    and (path is None or e["path"] == path)
                    and (prefix is None or e["path"].startswith(prefix))
                    and (method is None or e["method"] == method)]
        with self.lock:
            found = self._wait_for(select_entries, wait)
            return {"requests": found, "last_seq": self.last_request_seq}

    def _wait_for(self, fn, wait):
        end = time.monotonic() + min(max(wait, 0.0), MAX_WAIT)
        while True:
            found = fn()
            remaining = end - time.monotonic()
            if found or remaining <= 0 or self.stopping.is_set():
                return found
            self.cond.wait(min(remaining, 1.0))

    def add_script(self, path, prefix, method, answers, replace):
        with self.lock:
            if replace:
                self.scripts = [s for s in self.scripts
                                if not (s["path"] == path and s["prefix"] == prefix
                                        and s["method"] == method)]
            total = sum(len(s["answers"]) for s in self.scripts)
            if total + len(answers) > MAX_SCRIPTED_ANSWERS:
                raise BadControl("too many scripted answers")
            self.scripts.append({"path": path, "prefix": prefix, "method": method,
                                 "answers": collections.deque(answers)})
            return len(answers)

    def take_script(self, method, path):
        with self.lock:
            for s in self.scripts:
                if s["method"] is not None and s["method"] != method:
                    continue
                if (path.startswith(s["path"]) if s["prefix"] else path == s["path"]):
                    answer = s["answers"].popleft()
                    if not s["answers"]:
                        self.scripts.remove(s)
                    return answer
            return None

    def list_scripts(self):
        with self.lock:
            return [{"path": s["path"], "prefix": s["prefix"], "method": s["method"],
                     "remaining": len(s["answers"])} for s in self.scripts]

    def add_enrol_token(self, token, tenant=None, uses=None, expires_in=None):
        if not isinstance(token, str) or not token:
            raise BadControl("token must be a non-empty string")
        rec = {"token": token, "sent_as": normalise_token(token),
               "tenant": tenant or self.default_tenant, "uses_left": uses,
               "expires": None if expires_in is None else _now() + expires_in,
               "enrolments": 0}
        with self.lock:
            if len(self.enrol_tokens) >= MAX_ENROL_TOKENS:
                raise BadControl("too many enrolment tokens")
            self.enrol_tokens[rec["sent_as"]] = rec
        return dict(rec)

    def _new_access_key(self, agent, name, expiry):
        if len(agent["tokens"]) >= MAX_TOKENS_PER_AGENT:
            raise ApiError(403, "too many tokens")
        key = secrets.token_urlsafe(32)
        tok = {"id": "tok_" + secrets.token_hex(8), "key": key, "name": name,
               "expiry": expiry, "created_at": int(_now())}
        agent["tokens"].append(tok)
        self.access_keys[key] = (agent["id"], tok["id"])
        return tok

    def create_agent(self, tenant, hostname="", entity="", tag="", version="",
                     platform="", username=None, token=None):
        with self.lock:
            if len(self.agents) >= MAX_AGENTS:
                raise ApiError(403, "too many agents")
            agent_id = str(uuid.uuid4())
            agent = {"id": agent_id,
                     "username": username or "agent-" + secrets.token_hex(6),
                     "tenant": tenant, "hostname": hostname, "entity": entity,
                     "tag": tag, "version": version, "platform": platform,
                     "enrolled_with": token, "created_at": _now(), "tokens": []}
            self.agents[agent_id] = agent
            tok = self._new_access_key(agent, agent["username"],
                                       int(_now()) + ACCESS_KEY_LIFETIME)
            return {"id": agent_id, "username": agent["username"], "tenant": tenant,
                    "access_key": tok["key"],
                    "signing_public_key": self.signer.public_pem}

    def enrol(self, sent_token, data):
        with self.lock:
            rec = self.enrol_tokens.get(sent_token)
            if rec is None:
                raise ApiError(401, "invalid enrolment token")
            if rec["expires"] is not None and _now() >= rec["expires"]:
                raise ApiError(403, "enrolment token expired")
            if rec["uses_left"] is not None:
                if rec["uses_left"] <= 0:
                    raise ApiError(403, "enrolment token used up")
                rec["uses_left"] -= 1
            rec["enrolments"] += 1
            return self.create_agent(rec["tenant"], token=rec["token"], **data)

    def authenticate(self, key):
        """Returns (agent, token) for a valid access key or raises 401."""
        with self.lock:
            if not key or key not in self.access_keys:
                raise ApiError(401, "invalid access key")
            agent_id, tok_id = self.access_keys[key]
            agent = self.agents[agent_id]
            tok = next(t for t in agent["tokens"] if t["id"] == tok_id)
            if tok["expiry"] <= _now():
                raise ApiError(401, "access key expired")
            return agent, tok

    def list_tokens(self, agent):
        with self.lock:
            return [{"id": t["id"], "name": t["name"], "expiry": t["expiry"],
                     "created_at": t["created_at"]} for t in agent["tokens"]]

    def create_token(self, agent, name, expiry):
        with self.lock:
            return self._new_access_key(agent, name, expiry)

    def delete_token(self, agent, token_id):
        with self.lock:
            for t in agent["tokens"]:
                if t["id"] == token_id:
                    agent["tokens"].remove(t)
                    self.access_keys.pop(t["key"], None)
                    return True
            return False

    def agents_snapshot(self):
        with self.lock:
            return [dict(a, tokens=[dict(t) for t in a["tokens"]])
                    for a in self.agents.values()]

    def add_file(self, name, data=None, path=None):
        if not isinstance(name, str) or not name or "/" in name or name in (".", ".."):
            raise BadControl("file name must be a non-empty name without '/'")
        h = hashlib.sha512()
        if path is not None:
            try:
                with open(path, "rb") as f:
                    size = 0
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        h.update(chunk)
                        size += len(chunk)
            except OSError as e:
                raise BadControl("cannot read %s: %s" % (path, e)) from None
        else:
            h.update(data)
            size = len(data)
        with self.lock:
            old = self.files.get(name)
            old_bytes = len(old["data"]) if old and old["data"] is not None else 0
            new_bytes = len(data) if data is not None else 0
            if self.file_bytes - old_bytes + new_bytes > MAX_FILE_BYTES:
                raise BadControl("file store full; serve large files by path")
            self.file_bytes += new_bytes - old_bytes
            rec = {"name": name, "data": data, "path": path, "size": size,
                   "sha512": h.hexdigest()}
            self.files[name] = rec
            return {"name": name, "size": size, "sha512": rec["sha512"],
                    "source_path": "/files/" + urllib.parse.quote(name)}

    def get_file(self, name):
        with self.lock:
            return self.files.get(name)

    def new_channel_token(self, agent):
        with self.lock:
            now = _now()
            for t in [t for t, v in self.channel_tokens.items() if v[2] <= now]:
                del self.channel_tokens[t]
            token = secrets.token_urlsafe(24)
            self.channel_tokens[token] = (agent["id"], agent["tenant"],
                                          now + self.behaviour["token_ttl"])
            return token

    def take_channel_token(self, tenant, token):
        with self.lock:
            rec = self.channel_tokens.get(token)
            if rec is None or rec[2] <= _now():
                raise ApiError(403, "invalid channel token")
            if rec[1] != tenant:
                raise ApiError(404, "unknown tenant")
            del self.channel_tokens[token]
            return rec[0]

    def open_connection(self, make, info):
        with self.lock:
            conn_id = next(self.conn_seq)
            conn = make(conn_id)
            rec = dict(info, id=conn_id, opened=_now(), closed=None, close_by=None,
                       close_code=None, close_reason=None, pings=[], pongs=[])
            self.connections[conn_id] = rec
            while len(self.connections) > 1000:
                self.connections.popitem(last=False)
            self.conn_objects[conn_id] = conn
            self.last_conn_id = conn_id
            self.cond.notify_all()
            burst = self.behaviour.get("burst_on_connect")
        if burst:
            # Queued before the connection's own thread runs, so the agent
            # reads them as soon as its channel is open.
            conn.send_frames(self.burst_frames(burst))
        return conn

    def round_trips(self, conn, count, text=None):
        """Sends `count` messages one at a time on `conn`, each once the
        agent's answer to the one before has arrived; returns the seconds
        from each send to the next agent message. The messages are signed
        version queries (ids 0, 1, ...) or, given `text`, that raw text;
        all are built before the clock starts."""
        if text is None:
            frames = [ws_frame(OP_TEXT, self.build_command(
                {"message": {"cmd": 0, "id": i, "data": {}}})["text"].encode("utf-8"))
                for i in range(count)]
        else:
            frames = [ws_frame(OP_TEXT, text.encode("utf-8"))] * count
        times = []
        for frame in frames:
            with self.lock:
                seen = self.last_message_seq
            t0 = time.perf_counter()
            conn.send_frames([frame])
            with self.lock:
                if not self._wait_for(lambda: self.last_message_seq > seen, 30.0):
                    raise BadControl("no answer within 30 s")
            times.append(time.perf_counter() - t0)
        return times

    def burst_frames(self, messages):
        """One text frame per signed command of `messages` (each a message
        object, or {"message": ..., options of /channel/send})."""
        frames = []
        for m in messages:
            req = m if isinstance(m, dict) and "message" in m else {"message": m}
            frames.append(ws_frame(OP_TEXT, self.build_command(req)["text"].encode("utf-8")))
        return frames

    def note_close(self, conn_id, by, code, reason):
        with self.lock:
            rec = self.connections.get(conn_id)
            if rec is not None and rec["close_by"] is None:
                rec.update(close_by=by, close_code=code, close_reason=reason)
            self.cond.notify_all()

    def note_pong_or_ping(self, conn_id, kind, payload):
        with self.lock:
            rec = self.connections.get(conn_id)
            if rec is not None:
                lst = rec[kind + "s"]
                lst.append({"time": _now(), "payload": decode_utf8(payload)})
                del lst[:-100]
            self.cond.notify_all()

    def connection_ended(self, conn_id):
        with self.lock:
            rec = self.connections.get(conn_id)
            if rec is not None:
                rec["closed"] = _now()
            self.conn_objects.pop(conn_id, None)
            self.cond.notify_all()

    def record_message(self, conn_id, op, data, valid):
        """Stores a message from the agent; returns whether to echo it."""
        with self.lock:
            seq = next(self.message_seq)
            self.last_message_seq = seq
            self.messages.append({
                "seq": seq, "conn": conn_id, "time": _now(),
                "type": "text" if op == OP_TEXT else "binary",
                "valid_utf8": valid, "size": len(data),
                "text": decode_utf8(data),
                "b64": None if op == OP_TEXT and valid else base64.b64encode(data).decode(),
            })
            self.message_bytes += len(data)
            while self.messages and (len(self.messages) > MAX_MESSAGES or
                                     self.message_bytes > MAX_MESSAGE_BYTES):
                self.message_bytes -= self.messages.popleft()["size"]
            self.cond.notify_all()
            return self.behaviour["echo"]

    def query_messages(self, after, wait, conn=None):
        def select_messages():
            return [dict(m) for m in self.messages
                    if m["seq"] > after and (conn is None or m["conn"] == conn)]
        with self.lock:
            found = self._wait_for(select_messages, wait)
            return {"messages": found, "last_seq": self.last_message_seq}

    def query_connections(self, after, wait, open_only=False):
        def select_conns():
            return [dict(c, open=c["id"] in self.conn_objects)
                    for c in self.connections.values()
                    if c["id"] > after and (not open_only or c["id"] in self.conn_objects)]
        with self.lock:
            return {"connections": self._wait_for(select_conns, wait),
                    "last_id": self.last_conn_id}

    def connection(self, conn_id=None):
        with self.lock:
            if conn_id is None:
                if not self.conn_objects:
                    raise BadControl("no open channel connection")
                return self.conn_objects[max(self.conn_objects)]
            conn = self.conn_objects.get(conn_id)
            if conn is None:
                raise BadControl("channel connection %s is not open" % conn_id)
            return conn

    def wait_for_open_connection(self, timeout):
        with self.lock:
            self._wait_for(lambda: bool(self.conn_objects), timeout)
            return self.connection() if self.conn_objects else None

    def close_all(self):
        with self.lock:
            conns = list(self.conn_objects.values())
            self.stopping.set()
            self.cond.notify_all()
        for c in conns:
            c.abort()

    def build_command(self, req):
        """Signs and renders a command message from a control request."""
        message = req.get("message")
        if not isinstance(message, dict):
            raise BadControl("message must be a JSON object")
        message = {k: v for k, v in message.items() if k != "sig"}
        variant = req.get("variant", "ed25519")
        if variant not in SIG_VARIANTS:
            raise BadControl("variant must be one of " + ", ".join(SIG_VARIANTS))
        context = req.get("context", "foo")
        if not isinstance(context, str):
            raise BadControl("context must be a string")
        try:
            signed = signature_text(message)
            sig = self.signer.sign_hex(signed, variant, context.encode("utf-8"))
            style = Style.from_json(req.get("style"))
        except (JsonError, ValueError) as e:
            raise BadControl(str(e)) from None
        template = req.get("template")
        if template is not None:
            if not isinstance(template, str):
                raise BadControl("template must be a string")
            text = template.replace("$SIG", sig)
        else:
            body = req.get("transmit", message)
            if not isinstance(body, dict):
                raise BadControl("transmit must be a JSON object")
            body = {k: v for k, v in body.items() if k != "sig"}
            if "sig_value" in req:
                body["sig"] = req["sig_value"]
            elif not req.get("omit_sig", False):
                body["sig"] = sig
            try:
                text = write_json(body, style=style)
            except JsonError as e:
                raise BadControl(str(e)) from None
        return {"text": text, "signed_text": signed.decode("utf-8"), "sig": sig}
