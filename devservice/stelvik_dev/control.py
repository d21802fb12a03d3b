"""The control API under /_dev/, with which tests script answers, publish
archives, read back what the agent sent and drive the command channel.

JSON in and out; errors are 4xx with {"error": ...}:
    GET  /_dev/health                      port, URLs, TLS handshake failures
    GET  /_dev/requests?after=&wait=&path=&prefix=&method=   recorded requests
    DELETE /_dev/requests                  clear the request log
    POST /_dev/script  {"path", "prefix", "method", "answers": [...], "replace"}
    GET|DELETE /_dev/script                pending scripted answers
    POST /_dev/tokens  {"token", "tenant", "uses", "expires_in"};  GET lists
    POST /_dev/agents  {"tenant", "username", "hostname"};  GET lists agents
    POST /_dev/files   {"name", "content_b64"|"text"|"path"};  PUT /_dev/files/N
    POST /_dev/packages {"id", "key", "platform", "file"|"content_b64"|"text"|
                         "path", "file_name", "source", "sha512", "name"};  GET lists
    POST /_dev/releases {"version", "tag", "platform", "file"|..., "sha512",
                         "source"};  GET lists, DELETE clears
    GET  /_dev/signing-key                 {"pem", "raw_hex"}
    POST /_dev/sign      {"message", "variant", "context"}  sign without sending
    POST /_dev/canonical {"text"|"text_b64"}  -> {"signature", "wire"} forms
    GET|POST /_dev/channel/behaviour       {"url", "echo", "token_ttl",
                                            "burst_on_connect": [message, ...]}
    GET  /_dev/channel/connections?after=&wait=&open=1
    GET  /_dev/channel/messages?after=&wait=&conn=
    POST /_dev/channel/send   {"message", "conn", "variant", "style",
                               "transmit", "template", "sig_value", "omit_sig",
                               "fragment_size", "binary", "ping_between"}
    POST /_dev/channel/burst  {"messages": [message, ...], "conn"}: all signed,
                              sent back to back
    POST /_dev/channel/rtt    {"count", "conn", "text"}: one message at a time,
                              seconds from each send to the next answer
    POST /_dev/channel/raw    {"text"|"b64", "conn", "fragment_size", "binary"}
    POST /_dev/channel/ping   {"payload", "conn"}
    POST /_dev/channel/close  {"code", "reason", "abrupt", "conn"}
    POST /_dev/reset          {"state": false}
    POST /_dev/shutdown


Scripted answer: {"status", "headers": {name: value} or [[name, value]],
"body" (raw text) | "body_b64" | "json" (any value), "delay" (seconds),
"drop" (close without answering), "pass" (after the delay answer normally),
"count" (repeat)}. Answers for a path are used once each, in order; then the
service answers normally again.
"""

import re
import threading
import urllib.parse

from . import catalogue
from .canonical_json import JsonError, dumps, read_json, write_json
from .params import b64, float_param, int_param, opt_int, opt_num, opt_str
from .state import ApiError, BadControl
from .websocket import OP_BINARY, OP_CONT, OP_PING, OP_TEXT, ChannelClosed, ws_frame

_HEADER_TOKEN_RE = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")


def answer(svc, stop_all, method, path, query, body):
    """Answers one control request: returns (HTTP status, JSON body bytes).
    stop_all stops the whole service (POST /_dev/shutdown)."""
    params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    route = path[len("/_dev"):].rstrip("/") or "/"
    try:
        req = {}
        raw_upload = method == "PUT" and route.startswith("/files/")
        if body and not raw_upload:
            try:
                req = read_json(body, keep_ints=True)
            except JsonError as e:
                raise BadControl("invalid JSON: %s" % e) from None
            if not isinstance(req, dict):
                raise BadControl("request body must be a JSON object")
        result = _route(svc, stop_all, method, route, params, req, body)
        if result is None:
            return 404, dumps({"error": "unknown control path %s %s" % (method, path)})
        return 200, dumps(result)
    except (BadControl, JsonError) as e:
        return 400, dumps({"error": str(e)})
    except ChannelClosed as e:
        return 409, dumps({"error": str(e)})


def _route(svc, stop_all, method, route, params, req, raw):
    m = (method, route)
    if m == ("GET", "/health"):
        with svc.lock:
            return {"ok": True, "port": svc.port, "control_port": svc.control_port,
                    "tls": svc.tls, "service_url": svc.service_url(),
                    "tls_handshake_failures": svc.tls_failure_count,
                    "tls_failures": list(svc.tls_failures)}
    if m == ("GET", "/requests"):
        return svc.query_requests(int_param(params, "after", 0),
                                  float_param(params, "wait", 0.0),
                                  params.get("path"), params.get("prefix"),
                                  params.get("method"))
    if m == ("DELETE", "/requests"):
        with svc.lock:
            n = len(svc.requests)
            svc.requests.clear()
            svc.request_bytes = 0
        return {"cleared": n}
    if m == ("POST", "/script"):
        return {"queued": _add_script(svc, req)}
    if m == ("GET", "/script"):
        return {"scripts": svc.list_scripts()}
    if m == ("DELETE", "/script"):
        with svc.lock:
            svc.scripts = []
        return {"cleared": True}
    if m == ("POST", "/tokens"):
        return svc.add_enrol_token(req.get("token"), opt_str(req, "tenant"),
                                   opt_int(req, "uses"), opt_num(req, "expires_in"))
    if m == ("GET", "/tokens"):
        with svc.lock:
            return {"tokens": [dict(r) for r in svc.enrol_tokens.values()]}
    if m == ("GET", "/agents"):
        return {"agents": svc.agents_snapshot()}
    if m == ("POST", "/agents"):
        try:
            return svc.create_agent(opt_str(req, "tenant") or svc.default_tenant,
                                    hostname=opt_str(req, "hostname") or "",
                                    username=opt_str(req, "username"))
        except ApiError as e:
            raise BadControl(e.message) from None
    if m == ("POST", "/files"):
        return svc.add_file(*catalogue.content(req, req.get("name")))
    if method == "PUT" and route.startswith("/files/"):
        return svc.add_file(urllib.parse.unquote(route[len("/files/"):]), raw)
    if m == ("POST", "/packages"):
        return catalogue.add_package(svc, req)
    if m == ("GET", "/packages"):
        with svc.lock:
            return {"packages": list(svc.packages.values())}
    if m == ("POST", "/releases"):
        return catalogue.add_release(svc, req)
    if m == ("GET", "/releases"):
        with svc.lock:
            return {"releases": list(svc.releases.values())}
    if m == ("DELETE", "/releases"):
        with svc.lock:
            svc.releases.clear()
        return {"cleared": True}
    if m == ("GET", "/signing-key"):
        return {"pem": svc.signer.public_pem, "raw_hex": svc.signer.public_raw.hex()}
    if m == ("POST", "/sign"):
        return svc.build_command(req)
    if m == ("POST", "/canonical"):
        return _canonical(req)
    if route == "/channel/behaviour":
        if method == "POST":
            _set_behaviour(svc, req)
        elif method != "GET":
            return None
        with svc.lock:
            return dict(svc.behaviour)
    if m == ("GET", "/channel/connections"):
        return svc.query_connections(int_param(params, "after", 0),
                                     float_param(params, "wait", 0.0),
                                     params.get("open") in ("1", "true"))
    if m == ("GET", "/channel/messages"):
        conn = params.get("conn")
        return svc.query_messages(int_param(params, "after", 0),
                                  float_param(params, "wait", 0.0),
                                  int(conn) if conn else None)
    if m == ("POST", "/channel/send"):
        conn = svc.connection(opt_int(req, "conn"))
        built = svc.build_command(req)
        _send_text(conn, built["text"].encode("utf-8"), req)
        return dict(built, conn=conn.id)
    if m == ("POST", "/channel/burst"):
        # Every message in one go, so that they reach the agent within
        # a few milliseconds of each other.
        conn = svc.connection(opt_int(req, "conn"))
        messages = req.get("messages")
        if not isinstance(messages, list) or not messages:
            raise BadControl("messages must be a non-empty array")
        conn.send_frames(svc.burst_frames(messages))
        return {"conn": conn.id, "count": len(messages)}
    if m == ("POST", "/channel/rtt"):
        conn = svc.connection(opt_int(req, "conn"))
        count = req.get("count", 100)
        if not isinstance(count, int) or not 1 <= count <= 100000:
            raise BadControl("count must be an integer from 1 to 100000")
        return {"conn": conn.id, "seconds": svc.round_trips(conn, count, opt_str(req, "text"))}
    if m == ("POST", "/channel/raw"):
        conn = svc.connection(opt_int(req, "conn"))
        data = _payload(req, "b64")
        _send_text(conn, data, req)
        return {"conn": conn.id, "size": len(data)}
    if m == ("POST", "/channel/ping"):
        conn = svc.connection(opt_int(req, "conn"))
        payload = (opt_str(req, "payload") or "").encode("utf-8")
        if len(payload) > 125:
            raise BadControl("ping payload longer than 125 bytes")
        conn.send_frames([ws_frame(OP_PING, payload)])
        return {"conn": conn.id}
    if m == ("POST", "/channel/close"):
        conn = svc.connection(opt_int(req, "conn"))
        if req.get("abrupt"):
            svc.note_close(conn.id, "abort", None, "")
            conn.abort()
        else:
            code = req.get("code", 1000)
            if code is not None and not (isinstance(code, int) and 0 <= code <= 65535):
                raise BadControl("code must be an integer or null")
            conn.send_close(code, opt_str(req, "reason") or "")
        return {"conn": conn.id}
    if m == ("POST", "/reset"):
        svc.reset(bool(req.get("state", False)))
        return {"reset": True}
    if m == ("POST", "/shutdown"):
        # A moment's grace so this answer leaves before the sockets close.
        t = threading.Timer(0.2, stop_all)
        t.daemon = True
        t.start()
        return {"stopping": True}
    return None


def _send_text(conn, data, req):
    opcode = OP_BINARY if req.get("binary") else OP_TEXT
    size = opt_int(req, "fragment_size") or 0
    if size <= 0 or size >= len(data):
        frames = [ws_frame(opcode, data)]
    else:
        pieces = [data[i:i + size] for i in range(0, len(data), size)]
        frames = []
        for idx, piece in enumerate(pieces):
            frames.append(ws_frame(opcode if idx == 0 else OP_CONT, piece,
                                   fin=idx == len(pieces) - 1))
            if req.get("ping_between") and idx < len(pieces) - 1:
                frames.append(ws_frame(OP_PING, b"between"))
    conn.send_frames(frames)


def _add_script(svc, req):
    path = req.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        raise BadControl("path must be a string starting with '/'")
    if path.startswith("/_dev"):
        raise BadControl("control paths cannot be scripted")
    method = opt_str(req, "method")
    answers = req.get("answers")
    if not isinstance(answers, list) or not answers:
        raise BadControl("answers must be a non-empty array")
    parsed = []
    for a in answers:
        ans = _parse_answer(a)
        parsed.extend([ans] * ans["count"])
    return svc.add_script(path, bool(req.get("prefix", False)),
                          method.upper() if method else None, parsed,
                          bool(req.get("replace", False)))


def _set_behaviour(svc, req):
    with svc.lock:
        b = dict(svc.behaviour)
    for k, v in req.items():
        if k == "url":
            if v is not None and not isinstance(v, str):
                raise BadControl("url must be a string or null")
        elif k == "echo":
            v = bool(v)
        elif k == "burst_on_connect":
            if v is not None and (not isinstance(v, list) or len(v) > 1000):
                raise BadControl("burst_on_connect must be an array (at most 1000) or null")
            if v:
                svc.burst_frames(v)  # refuse what cannot be signed now
        elif k == "token_ttl":
            if isinstance(v, bool) or not isinstance(v, (int, float)) or v <= 0:
                raise BadControl("token_ttl must be a positive number")
        else:
            raise BadControl("unknown behaviour %r" % k)
        b[k] = v
    with svc.lock:
        svc.behaviour = b


def _payload(req, b64_key):
    """The bytes a request gives as Base64 under `b64_key` or as "text"."""
    if b64_key in req:
        return b64(req[b64_key])
    if isinstance(req.get("text"), str):
        return req["text"].encode("utf-8", "surrogatepass")
    raise BadControl("give text or " + b64_key)


def _canonical(req):
    data = _payload(req, "text_b64")
    try:
        value = read_json(data)
        return {"signature": write_json(value, html_escape=False),
                "wire": write_json(value, html_escape=True)}
    except JsonError as e:
        return {"error": str(e)}


def _parse_answer(a):
    if not isinstance(a, dict):
        raise BadControl("each answer must be an object")
    known = {"status", "headers", "body", "body_b64", "json", "delay", "drop", "pass", "count"}
    unknown = set(a) - known
    if unknown:
        raise BadControl("unknown answer members: %s" % ", ".join(sorted(unknown)))
    status = a.get("status", 200)
    if isinstance(status, bool) or not isinstance(status, int) or not 200 <= status <= 599:
        raise BadControl("status must be an integer from 200 to 599")
    headers = a.get("headers", {})
    if isinstance(headers, dict):
        headers = list(headers.items())
    if not isinstance(headers, list):
        raise BadControl("headers must be an object or a list of pairs")
    clean = []
    for pair in headers:
        if (not isinstance(pair, (list, tuple)) or len(pair) != 2
                or not all(isinstance(x, str) for x in pair)):
            raise BadControl("each header must be a [name, value] pair of strings")
        name, value = pair
        if not _HEADER_TOKEN_RE.match(name) or any(c in value for c in "\r\n\0"):
            raise BadControl("bad header %r" % name)
        if name.lower() in ("content-length", "transfer-encoding"):
            raise BadControl("%s is computed by the service" % name)
        clean.append((name, value))
    if "body_b64" in a:
        body = b64(a["body_b64"])
    elif "json" in a:
        body = dumps(a["json"])
    elif "body" in a:
        if not isinstance(a["body"], str):
            raise BadControl("body must be a string (raw text)")
        body = a["body"].encode("utf-8", "surrogatepass")
    else:
        body = b""
    delay = a.get("delay", 0)
    if isinstance(delay, bool) or not isinstance(delay, (int, float)) or not 0 <= delay <= 3600:
        raise BadControl("delay must be a number of seconds from 0 to 3600")
    count = a.get("count", 1)
    if isinstance(count, bool) or not isinstance(count, int) or not 1 <= count <= 1000:
        raise BadControl("count must be an integer from 1 to 1000")
    return {"status": status, "headers": clean, "body": body, "delay": float(delay),
            "drop": bool(a.get("drop", False)), "pass": bool(a.get("pass", False)),
            "count": count}
