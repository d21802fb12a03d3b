#!/usr/bin/python3
"""Stelvik development web service.

A stand-in for the remote web service that the agent enrols with and holds its
command channel open to. It serves the agent's HTTP API and the WebSocket
command channel on 127.0.0.1 only, keeps every piece of state in memory, and
offers a control API under /_dev/ with which tests script answers, read back
what the agent sent and drive the channel. Only the Python standard library and
python3-cryptography (Ed25519) are used.

Start:
    python3 devservice/stelvik_devservice.py --port 0 --port-file F \
        [--tls-cert C --tls-key K] [--token T ...] [--tenant acme] [--demo]

The port file receives the service port on its first line and, when TLS is on,
the port of a plain-HTTP control listener (serving /_dev/ only) on its second.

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

Control API (JSON in and out; errors are 4xx with {"error": ...}):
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

--demo: once the agent has opened the command channel, send it signed
commands one after another and print each answer: a version query, an
osquery query, a package list that installs a package (its archive copies
hello.txt into C:\\ProgramData\\Stelvik Demo) and one that removes it again.
Exit 0 when every answer came and both reports say status 1, exit 1
otherwise (or when nothing arrives within --demo-timeout seconds); with
--keep-running the service stays up afterwards.
"""

import argparse
import base64
import binascii
import codecs
import collections
import hashlib
import http.server
import io
import itertools
import math
import os
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
import zipfile

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

HOST = "127.0.0.1"
DEFAULT_TENANT = "acme"
ACCESS_KEY_HEADER = "secureauth-accessKey"
ACCESS_KEY_LIFETIME = 60 * 24 * 3600

MAX_DEPTH = 10000
MAX_API_BODY = 1 << 20
MAX_CONTROL_BODY = 256 << 20
MAX_FILE_BYTES = 512 << 20
MAX_LOG_ENTRIES = 5000
MAX_LOG_BYTES = 64 << 20
MAX_LOGGED_BODY = 256 << 10
MAX_MESSAGES = 5000
MAX_MESSAGE_BYTES = 128 << 20
MAX_WS_MESSAGE = 64 << 20
MAX_SCRIPTED_ANSWERS = 10000
MAX_CONNECTIONS = 256
MAX_AGENTS = 10000
MAX_TOKENS_PER_AGENT = 1000
MAX_ENROL_TOKENS = 10000
MAX_CATALOGUE = 10000
MAX_WAIT = 600.0




class JsonError(ValueError):
    pass


def _fffd_per_byte(exc):
    # One U+FFFD per offending byte, not per maximal subpart as 'replace' does.
    if isinstance(exc, UnicodeDecodeError):
        return "\ufffd" * (exc.end - exc.start), exc.end
    raise exc


codecs.register_error("stelvik-fffd-per-byte", _fffd_per_byte)


def decode_utf8(raw):
    """Decodes bytes as UTF-8, each invalid byte becoming U+FFFD."""
    return bytes(raw).decode("utf-8", "stelvik-fffd-per-byte")


_WS_BYTES = b" \t\r\n"
_NUMBER_RE = re.compile(rb"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?")
_PLAIN_RE = re.compile(rb'[^"\\\x00-\x1f]*')
_HEX4_RE = re.compile(rb"[0-9a-fA-F]{4}")
_SIMPLE_ESCAPES = {
    ord('"'): '"', ord("\\"): "\\", ord("/"): "/", ord("b"): "\b",
    ord("f"): "\f", ord("n"): "\n", ord("r"): "\r", ord("t"): "\t",
}


def _skip_ws(buf, i):
    n = len(buf)
    while i < n and buf[i] in _WS_BYTES:
        i += 1
    return i


def _read_string(buf, i):
    """Reads the string starting at buf[i] == '"'; returns (text, next index)."""
    n = len(buf)
    i += 1
    parts = []
    while True:
        m = _PLAIN_RE.match(buf, i)
        if m.end() > i:
            parts.append(decode_utf8(buf[i:m.end()]))
            i = m.end()
        if i >= n:
            raise JsonError("unexpected end of input in string")
        c = buf[i]
        if c == 0x22:
            return "".join(parts), i + 1
        if c < 0x20:
            raise JsonError("invalid control character in string at offset %d" % i)
        if i + 1 >= n:
            raise JsonError("unexpected end of input in string escape")
        e = buf[i + 1]
        if e in _SIMPLE_ESCAPES:
            parts.append(_SIMPLE_ESCAPES[e])
            i += 2
            continue
        if e != ord("u") or not _HEX4_RE.match(buf, i + 2):
            raise JsonError("invalid escape in string at offset %d" % i)
        cp = int(buf[i + 2:i + 6], 16)
        i += 6
        if 0xD800 <= cp <= 0xDBFF:
            if (buf[i:i + 2] == b"\\u" and _HEX4_RE.match(buf, i + 2)):
                low = int(buf[i + 2:i + 6], 16)
                if 0xDC00 <= low <= 0xDFFF:
                    parts.append(chr(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)))
                    i += 6
                    continue
            parts.append("\ufffd")
        elif 0xDC00 <= cp <= 0xDFFF:
            parts.append("\ufffd")
        else:
            parts.append(chr(cp))


def read_json(data, keep_ints=False, max_depth=MAX_DEPTH):
    """Reads one JSON text (bytes or str).

    Numbers become floats, as the agent reads them; with keep_ints, a number
    written without fraction or exponent becomes an int instead (control API
    and request validation). Raises JsonError on any grammar error, on nesting
    deeper than max_depth ("exceeded max depth") and on numbers too large.
    """
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    buf = bytes(data)
    n = len(buf)
    stack = []  # [container, pending key]
    i = 0
    while True:
        i = _skip_ws(buf, i)
        if i >= n:
            raise JsonError("unexpected end of input")
        c = buf[i]
        if c == 0x7B or c == 0x5B:  # { [
            if len(stack) >= max_depth:
                raise JsonError("exceeded max depth")
            close = 0x7D if c == 0x7B else 0x5D
            i = _skip_ws(buf, i + 1)
            if i < n and buf[i] == close:
                value = {} if c == 0x7B else []
                i += 1
            elif c == 0x5B:
                stack.append([[], None])
                continue
            else:
                key, i = _read_key(buf, i)
                stack.append([{}, key])
                continue
        elif c == 0x22:
            value, i = _read_string(buf, i)
        elif buf.startswith(b"true", i):
            value, i = True, i + 4
        elif buf.startswith(b"false", i):
            value, i = False, i + 5
        elif buf.startswith(b"null", i):
            value, i = None, i + 4
        else:
            m = _NUMBER_RE.match(buf, i)
            if not m:
                raise JsonError("invalid character %r at offset %d" % (chr(c), i))
            text = m.group()
            i = m.end()
            if keep_ints and not any(ch in text for ch in b".eE") and text != b"-0":
                value = int(text)
            else:
                value = float(text)
                if math.isinf(value):
                    raise JsonError("number %s out of range" % text.decode())
        # A complete value: hand it to its containers.
        while True:
            if not stack:
                i = _skip_ws(buf, i)
                if i != n:
                    raise JsonError("invalid character after top-level value at offset %d" % i)
                return value
            top = stack[-1]
            container = top[0]
            if isinstance(container, list):
                container.append(value)
                close = 0x5D
            else:
                container[top[1]] = value
                close = 0x7D
            i = _skip_ws(buf, i)
            if i >= n:
                raise JsonError("unexpected end of input")
            if buf[i] == 0x2C:
                i += 1
                if close == 0x7D:
                    top[1], i = _read_key(buf, _skip_ws(buf, i))
                break
            if buf[i] == close:
                i += 1
                stack.pop()
                value = container
                continue
            raise JsonError("invalid character %r at offset %d" % (chr(buf[i]), i))


def _read_key(buf, i):
    if i >= len(buf) or buf[i] != 0x22:
        raise JsonError("expected object key at offset %d" % i)
    key, i = _read_string(buf, i)
    i = _skip_ws(buf, i)
    if i >= len(buf) or buf[i] != 0x3A:
        raise JsonError("expected ':' at offset %d" % i)
    return key, i + 1


def format_double(x):
    """Writes a double: shortest round-trip digits, positional in [1e-6, 1e21)."""
    if math.isnan(x) or math.isinf(x):
        raise JsonError("unsupported value: %r" % x)
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    a = abs(x)
    mant, _, exp = repr(a).partition("e")
    int_part, _, frac = mant.partition(".")
    digits = int_part + frac
    point = len(int_part) + (int(exp) if exp else 0)
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0")
    if 1e-6 <= a < 1e21:
        if point <= 0:
            s = "0." + "0" * (-point) + digits
        elif point >= len(digits):
            s = digits + "0" * (point - len(digits))
        else:
            s = digits[:point] + "." + digits[point:]
    else:
        e = point - 1
        s = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
        s += "e" + ("+" if e >= 0 else "-") + str(abs(e))
    return ("-" if x < 0 else "") + s


_ESCAPE_SIG_RE = re.compile("[\x00-\x1f\"\\\\\u2028\u2029\ud800-\udfff]")
_ESCAPE_WIRE_RE = re.compile("[\x00-\x1f\"\\\\\u2028\u2029<>&\ud800-\udfff]")
_NON_ASCII_RE = re.compile("[^\x00-\x7f]")
_NAMED = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n",
          "\r": "\\r", "\t": "\\t"}


def _escape_char(m):
    ch = m.group()
    if ch in _NAMED:
        return _NAMED[ch]
    if "\ud800" <= ch <= "\udfff":
        return "\ufffd"
    return "\\u%04x" % ord(ch)


def _escape_non_ascii(m):
    cp = ord(m.group())
    if cp < 0x10000:
        return "\\u%04x" % cp
    cp -= 0x10000
    return "\\u%04x\\u%04x" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF))


def fix_surrogates(s):
    """Lone surrogates (from escapes or surrogateescape) stand for U+FFFD."""
    return re.sub("[\ud800-\udfff]", "\ufffd", s)


class Style:
    """How a message is transmitted; every style reads back to the same value."""

    def __init__(self, order="sorted", whitespace="", escape_non_ascii=False,
                 escape_slash=False, float_ints=False, html_escape=False,
                 duplicate_decoys=False):
        if order not in ("sorted", "reverse", "given"):
            raise ValueError("order must be sorted, reverse or given")
        if whitespace.strip(" \t\r\n"):
            raise ValueError("whitespace may hold only space, tab, CR and LF")
        self.order = order
        self.whitespace = whitespace
        self.escape_non_ascii = escape_non_ascii
        self.escape_slash = escape_slash
        self.float_ints = float_ints
        self.html_escape = html_escape
        self.duplicate_decoys = duplicate_decoys

    @classmethod
    def from_json(cls, obj):
        if obj is None:
            return cls()
        if not isinstance(obj, dict):
            raise ValueError("style must be an object")
        known = {"order", "whitespace", "escape_non_ascii", "escape_slash",
                 "float_ints", "html_escape", "duplicate_decoys"}
        unknown = set(obj) - known
        if unknown:
            raise ValueError("unknown style members: %s" % ", ".join(sorted(unknown)))
        return cls(**obj)


def _encode_string(s, html_escape, style=None):
    out = (_ESCAPE_WIRE_RE if html_escape else _ESCAPE_SIG_RE).sub(_escape_char, s)
    if style is not None:
        if style.escape_slash:
            out = out.replace("/", "\\/")
        if style.escape_non_ascii:
            out = _NON_ASCII_RE.sub(_escape_non_ascii, out)
    return '"' + out + '"'


def _encode_number(v, ints_as_doubles, style):
    if isinstance(v, int):
        if ints_as_doubles:
            try:
                v = float(v)
            except OverflowError:
                raise JsonError("integer %d too large for a double" % v) from None
        else:
            text = str(v)
            return text + ".0" if style is not None and style.float_ints else text
    text = format_double(v)
    if style is not None and style.float_ints and v == math.floor(v) and "e" not in text:
        text += ".0"
    return text


def _members(obj, style, top):
    # Keys that differ only in lone surrogates collapse; the later one wins,
    # as it would when the agent reads the transmitted text.
    merged = {}
    for k, v in obj.items():
        if not isinstance(k, str):
            raise JsonError("object key is not a string: %r" % (k,))
        k = fix_surrogates(k)
        merged.pop(k, None)
        merged[k] = v
    items = list(merged.items())
    order = style.order if style is not None else "sorted"
    if order != "given":
        items.sort(key=lambda kv: kv[0].encode("utf-8"))
        if order == "reverse":
            items.reverse()
    if style is not None and style.duplicate_decoys and top:
        items = [(k, None) for k, _ in items if k != "sig"] + items
    return items


def write_json(value, html_escape=True, ints_as_doubles=False, style=None):
    """Writes a value as compact JSON text (str); members sorted by key bytes.

    html_escape picks the wire form (<, >, & escaped) or the signature form.
    ints_as_doubles writes ints by the double rules, as the agent rewrites any
    number it has read. style (a Style) varies the transmitted text only.
    """
    if style is not None:
        html_escape = style.html_escape
    ws = style.whitespace if style is not None else ""
    comma, colon = ws + "," + ws, ws + ":" + ws
    out = []
    work = [(False, value, True)]
    while work:
        literal, v, top = work.pop()
        if literal:
            out.append(v)
        elif v is None:
            out.append("null")
        elif v is True:
            out.append("true")
        elif v is False:
            out.append("false")
        elif isinstance(v, (int, float)):
            out.append(_encode_number(v, ints_as_doubles, style))
        elif isinstance(v, str):
            out.append(_encode_string(v, html_escape, style))
        elif isinstance(v, dict):
            items = _members(v, style, top)
            if not items:
                out.append("{}")
                continue
            todo = []
            for idx, (k, item) in enumerate(items):
                if idx:
                    todo.append((True, comma, False))
                todo.append((True, _encode_string(k, html_escape, style) + colon, False))
                todo.append((False, item, False))
            todo.append((True, ws + "}", False))
            out.append("{" + ws)
            work.extend(reversed(todo))
        elif isinstance(v, (list, tuple)):
            if not v:
                out.append("[]")
                continue
            todo = []
            for idx, item in enumerate(v):
                if idx:
                    todo.append((True, comma, False))
                todo.append((False, item, False))
            todo.append((True, ws + "]", False))
            out.append("[" + ws)
            work.extend(reversed(todo))
        else:
            raise JsonError("unsupported value of type %s" % type(v).__name__)
    return "".join(out)


def signature_text(value):
    """The exact bytes a command message's signature covers."""
    return write_json(value, html_escape=False, ints_as_doubles=True).encode("utf-8")


def wire_text(value):
    return write_json(value, html_escape=True, ints_as_doubles=True).encode("utf-8")


def dumps(value):
    """JSON for the service's own answers and the control API."""
    return write_json(value, html_escape=True).encode("utf-8")



_P = 2 ** 255 - 19
_L = 2 ** 252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_SQRT_M1 = pow(2, (_P - 1) // 4, _P)


def _recover_x(y, sign):
    x2 = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P) % _P
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P:
        x = x * _SQRT_M1 % _P
    if x & 1 != sign:
        x = _P - x
    return x


_BY = 4 * pow(5, _P - 2, _P) % _P
_BX = _recover_x(_BY, 0)
_BASE = (_BX, _BY, 1, _BX * _BY % _P)


def _point_add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % _P
    b = (p[1] + p[0]) * (q[1] + q[0]) % _P
    c = 2 * p[3] * q[3] * _D % _P
    d = 2 * p[2] * q[2] % _P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def _point_mul(s, p):
    q = (0, 1, 1, 0)
    while s:
        if s & 1:
            q = _point_add(q, p)
        p = _point_add(p, p)
        s >>= 1
    return q


def _point_encode(p):
    zi = pow(p[2], _P - 2, _P)
    x, y = p[0] * zi % _P, p[1] * zi % _P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def eddsa_sign(seed, message, flavour="pure", context=b""):
    """Ed25519 (RFC 8032) signing in plain integers, for the variants that the
    library does not offer: Ed25519ctx ("ctx") and Ed25519ph ("ph")."""
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    public = _point_encode(_point_mul(a, _BASE))
    if flavour == "pure":
        dom = b""
    elif flavour in ("ctx", "ph"):
        if len(context) > 255:
            raise ValueError("context longer than 255 bytes")
        dom = (b"SigEd25519 no Ed25519 collisions" +
               bytes([1 if flavour == "ph" else 0, len(context)]) + context)
        if flavour == "ph":
            message = hashlib.sha512(message).digest()
    else:
        raise ValueError("unknown flavour %r" % flavour)
    r = int.from_bytes(hashlib.sha512(dom + h[32:] + message).digest(), "little") % _L
    big_r = _point_encode(_point_mul(r, _BASE))
    k = int.from_bytes(hashlib.sha512(dom + big_r + public + message).digest(), "little") % _L
    s = (r + k * a) % _L
    return big_r + s.to_bytes(32, "little")


SIG_VARIANTS = ("ed25519", "wrong_key", "ctx", "ph", "s_plus_l", "high_bits",
                "flip_bit", "upper_hex", "truncated")


class Signer:
    def __init__(self, seed=None):
        if seed is None:
            self._key = ed25519.Ed25519PrivateKey.generate()
        else:
            self._key = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
        self.seed = self._key.private_bytes(
            serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
            serialization.NoEncryption())
        pub = self._key.public_key()
        self.public_raw = pub.public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
        self.public_pem = pub.public_bytes(
            serialization.Encoding.PEM,
            serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")

    def sign_hex(self, data, variant="ed25519", context=b"foo"):
        """Signature text for data; variants other than ed25519 must fail."""
        if variant in ("ed25519", "upper_hex", "truncated", "s_plus_l",
                       "high_bits", "flip_bit"):
            sig = bytearray(self._key.sign(data))
        elif variant == "wrong_key":
            sig = bytearray(ed25519.Ed25519PrivateKey.generate().sign(data))
        elif variant in ("ctx", "ph"):
            sig = bytearray(eddsa_sign(self.seed, data, variant, context))
        else:
            raise ValueError("unknown signature variant %r" % variant)
        if variant == "s_plus_l":
            s = int.from_bytes(sig[32:], "little") + _L
            sig[32:] = s.to_bytes(32, "little")
        elif variant == "high_bits":
            sig[63] |= 0xE0
        elif variant == "flip_bit":
            sig[0] ^= 0x01
        text = bytes(sig).hex()
        if variant == "upper_hex":
            text = text.upper()
        elif variant == "truncated":
            text = text[:126]
        return text



WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode()


def ws_frame(opcode, payload, fin=True):
    """One unmasked (server) frame."""
    n = len(payload)
    head = bytearray([(0x80 if fin else 0) | opcode])
    if n < 126:
        head.append(n)
    elif n < 65536:
        head.append(126)
        head += n.to_bytes(2, "big")
    else:
        head.append(127)
        head += n.to_bytes(8, "big")
    return bytes(head) + bytes(payload)


def ws_unmask(mask, payload):
    n = len(payload)
    if not n:
        return b""
    key = (bytes(mask) * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


def _valid_close_code(code):
    return (1000 <= code <= 1003 or 1007 <= code <= 1014) or 3000 <= code <= 4999


class ChannelClosed(Exception):
    pass


class WsConnection:
    """One command channel connection; a single thread does all socket I/O so
    TLS sockets are never read and written concurrently."""

    CLOSE_WAIT = 5.0

    def __init__(self, svc, conn_id, sock, initial):
        self.svc = svc
        self.id = conn_id
        self.sock = sock
        self.inbuf = bytearray(initial)
        self.lock = threading.Lock()
        self.out = collections.deque()
        self.cur = b""
        self.close_sent = False
        self.close_received = False
        self.failing = False
        self.abort_flag = False
        self.deadline = None
        self.frag_op = None
        self.frag_parts = []
        self.frag_size = 0
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)

    # Called from any thread.
    def send_frames(self, frames):
        with self.lock:
            if self.close_sent or self.abort_flag:
                raise ChannelClosed("connection %d is closing" % self.id)
            self.out.extend(frames)
        self._wake()

    def send_close(self, code=1000, reason=""):
        payload = b"" if code is None else code.to_bytes(2, "big") + reason.encode("utf-8")
        with self.lock:
            if self.close_sent or self.abort_flag:
                raise ChannelClosed("connection %d is closing" % self.id)
            self.out.append(ws_frame(OP_CLOSE, payload[:125]))
            self.close_sent = True
            self.deadline = time.monotonic() + self.CLOSE_WAIT
        self.svc.note_close(self.id, "service", code, reason)
        self._wake()

    def abort(self):
        with self.lock:
            self.abort_flag = True
        self._wake()

    def _wake(self):
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    # Runs on the connection's own thread.
    def run(self):
        sock = self.sock
        is_tls = isinstance(sock, ssl.SSLSocket)
        want_write_for_read = False
        try:
            sock.setblocking(False)
            poller = select.poll()
            poller.register(self.wake_r, select.POLLIN)
            while True:
                if not self.failing:
                    self._process_input()
                with self.lock:
                    if self.abort_flag:
                        break
                    if not self.cur and self.out:
                        self.cur = self.out.popleft()
                    pending_out = bool(self.cur)
                    done = (self.close_sent and not pending_out and
                            (self.close_received or self.failing))
                    deadline = self.deadline
                if done:
                    break
                timeout = None
                if deadline is not None:
                    timeout = deadline - time.monotonic()
                    if timeout <= 0:
                        break
                events = select.POLLIN
                if pending_out or want_write_for_read:
                    events |= select.POLLOUT
                poller.register(sock, events)
                if is_tls and sock.pending():
                    ready = {sock.fileno(): select.POLLIN}
                else:
                    ready = dict(poller.poll(None if timeout is None else timeout * 1000))
                if self.wake_r.fileno() in ready:
                    try:
                        while self.wake_r.recv(4096):
                            pass
                    except OSError:
                        pass
                ev = ready.get(sock.fileno(), 0)
                if ev & (select.POLLIN | select.POLLHUP | select.POLLERR) or (
                        want_write_for_read and ev & select.POLLOUT):
                    want_write_for_read = False
                    try:
                        data = sock.recv(65536)
                    except (BlockingIOError, ssl.SSLWantReadError, InterruptedError):
                        data = None
                    except ssl.SSLWantWriteError:
                        want_write_for_read = True
                        data = None
                    if data == b"":
                        self.svc.note_close(self.id, "eof", None, "")
                        break
                    if data and not self.failing:
                        self.inbuf += data
                        if len(self.inbuf) > MAX_WS_MESSAGE + 16:
                            self._fail(1009, "message too big")
                if ev & select.POLLOUT and self.cur:
                    try:
                        sent = sock.send(self.cur[:16384])
                        self.cur = self.cur[sent:]
                    except (BlockingIOError, ssl.SSLWantWriteError,
                            ssl.SSLWantReadError, InterruptedError):
                        pass
        except OSError as e:
            self.svc.note_close(self.id, "error", None, str(e))
        finally:
            with self.lock:
                self.abort_flag = True
                self.close_sent = True
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.wake_r.close()
            self.wake_w.close()
            self.svc.connection_ended(self.id)

    def _fail(self, code, reason):
        self.failing = True
        self.inbuf.clear()
        self.svc.note_close(self.id, "protocol", code, reason)
        with self.lock:
            if not self.close_sent:
                self.out.append(ws_frame(OP_CLOSE, code.to_bytes(2, "big") + reason.encode()))
                self.close_sent = True
                self.deadline = time.monotonic() + self.CLOSE_WAIT

    def _queue_reply(self, frame):
        with self.lock:
            if not self.close_sent:
                self.out.append(frame)

    def _process_input(self):
        buf = self.inbuf
        while len(buf) >= 2 and not self.failing:
            b0, b1 = buf[0], buf[1]
            fin, rsv, op = b0 & 0x80, b0 & 0x70, b0 & 0x0F
            masked, length = b1 & 0x80, b1 & 0x7F
            pos = 2
            if length == 126:
                if len(buf) < 4:
                    return
                length, pos = int.from_bytes(buf[2:4], "big"), 4
            elif length == 127:
                if len(buf) < 10:
                    return
                length, pos = int.from_bytes(buf[2:10], "big"), 10
            if rsv:
                return self._fail(1002, "reserved bits set")
            if not masked:
                return self._fail(1002, "client frame not masked")
            if op not in (OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG):
                return self._fail(1002, "unknown opcode %d" % op)
            if op >= 8 and (not fin or length > 125):
                return self._fail(1002, "bad control frame")
            if length > MAX_WS_MESSAGE or self.frag_size + length > MAX_WS_MESSAGE:
                return self._fail(1009, "message too big")
            end = pos + 4 + length
            if len(buf) < end:
                return
            payload = ws_unmask(buf[pos:pos + 4], bytes(buf[pos + 4:end]))
            del buf[:end]
            self._handle_frame(bool(fin), op, payload)

    def _handle_frame(self, fin, op, payload):
        if op == OP_PING:
            self._queue_reply(ws_frame(OP_PONG, payload))
            self.svc.note_pong_or_ping(self.id, "ping", payload)
        elif op == OP_PONG:
            self.svc.note_pong_or_ping(self.id, "pong", payload)
        elif op == OP_CLOSE:
            self._handle_close(payload)
        elif op == OP_CONT:
            if self.frag_op is None:
                return self._fail(1002, "continuation without a message")
            self.frag_parts.append(payload)
            self.frag_size += len(payload)
            if fin:
                op, data = self.frag_op, b"".join(self.frag_parts)
                self.frag_op, self.frag_parts, self.frag_size = None, [], 0
                self._deliver(op, data)
        else:
            if self.frag_op is not None:
                return self._fail(1002, "new message inside a fragmented one")
            if fin:
                self._deliver(op, payload)
            else:
                self.frag_op, self.frag_parts, self.frag_size = op, [payload], len(payload)

    def _handle_close(self, payload):
        self.close_received = True
        code, reason = None, ""
        if len(payload) == 1:
            return self._fail(1002, "close payload of one byte")
        if len(payload) >= 2:
            code = int.from_bytes(payload[:2], "big")
            try:
                reason = payload[2:].decode("utf-8")
            except UnicodeDecodeError:
                return self._fail(1007, "close reason not UTF-8")
            if not _valid_close_code(code):
                return self._fail(1002, "invalid close code %d" % code)
        self.svc.note_close(self.id, "agent", code, reason)
        with self.lock:
            if not self.close_sent:
                echo = b"" if code is None else code.to_bytes(2, "big")
                self.out.append(ws_frame(OP_CLOSE, echo))
                self.close_sent = True
                self.deadline = time.monotonic() + self.CLOSE_WAIT

    def _deliver(self, op, data):
        valid = True
        if op == OP_TEXT:
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                valid = False
        echo = self.svc.record_message(self.id, op, data, valid)
        if not valid:
            return self._fail(1007, "text message not UTF-8")
        if echo and not self.close_sent:
            self._queue_reply(ws_frame(op, data))




class ApiError(Exception):
    def __init__(self, status, message, headers=()):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = list(headers)


class BadControl(Exception):
    pass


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



_conn_ctx = threading.local()
_LOOPBACK_HOST_RE = re.compile(r"^(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?$", re.I)
_HEADER_TOKEN_RE = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")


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
        self.conn_no = getattr(_conn_ctx, "conn_no", 0)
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
        except _Upgraded:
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
        if expiry <= _now():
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
        raise _Upgraded(conn)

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
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        route = path[len("/_dev"):].rstrip("/") or "/"
        try:
            req = {}
            raw_upload = self.command == "PUT" and route.startswith("/files/")
            if body and not raw_upload:
                try:
                    req = read_json(body, keep_ints=True)
                except JsonError as e:
                    raise BadControl("invalid JSON: %s" % e) from None
                if not isinstance(req, dict):
                    raise BadControl("request body must be a JSON object")
            result = self._control_route(self.command, route, params, req, body)
            if result is None:
                self._json(404, {"error": "unknown control path %s %s" % (self.command, path)})
            else:
                self._json(200, result)
        except (BadControl, JsonError) as e:
            self._json(400, {"error": str(e)})
        except ChannelClosed as e:
            self._json(409, {"error": str(e)})

    def _control_route(self, method, route, params, req, raw):
        svc = self.svc
        m = (method, route)
        if m == ("GET", "/health"):
            with svc.lock:
                return {"ok": True, "port": svc.port, "control_port": svc.control_port,
                        "tls": svc.tls, "service_url": svc.service_url(),
                        "tls_handshake_failures": svc.tls_failure_count,
                        "tls_failures": list(svc.tls_failures)}
        if m == ("GET", "/requests"):
            return svc.query_requests(_int_param(params, "after", 0),
                                      _float_param(params, "wait", 0.0),
                                      params.get("path"), params.get("prefix"),
                                      params.get("method"))
        if m == ("DELETE", "/requests"):
            with svc.lock:
                n = len(svc.requests)
                svc.requests.clear()
                svc.request_bytes = 0
            return {"cleared": n}
        if m == ("POST", "/script"):
            return {"queued": self._add_script(req)}
        if m == ("GET", "/script"):
            return {"scripts": svc.list_scripts()}
        if m == ("DELETE", "/script"):
            with svc.lock:
                svc.scripts = []
            return {"cleared": True}
        if m == ("POST", "/tokens"):
            return svc.add_enrol_token(req.get("token"), _opt_str(req, "tenant"),
                                       _opt_int(req, "uses"), _opt_num(req, "expires_in"))
        if m == ("GET", "/tokens"):
            with svc.lock:
                return {"tokens": [dict(r) for r in svc.enrol_tokens.values()]}
        if m == ("GET", "/agents"):
            return {"agents": svc.agents_snapshot()}
        if m == ("POST", "/agents"):
            try:
                return svc.create_agent(_opt_str(req, "tenant") or svc.default_tenant,
                                        hostname=_opt_str(req, "hostname") or "",
                                        username=_opt_str(req, "username"))
            except ApiError as e:
                raise BadControl(e.message) from None
        if m == ("POST", "/files"):
            return svc.add_file(*self._content(req, req.get("name")))
        if method == "PUT" and route.startswith("/files/"):
            return svc.add_file(urllib.parse.unquote(route[len("/files/"):]), raw)
        if m == ("POST", "/packages"):
            return self._add_package(req)
        if m == ("GET", "/packages"):
            with svc.lock:
                return {"packages": list(svc.packages.values())}
        if m == ("POST", "/releases"):
            return self._add_release(req)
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
            return self._canonical(req)
        if route == "/channel/behaviour":
            if method == "POST":
                self._set_behaviour(req)
            elif method != "GET":
                return None
            with svc.lock:
                return dict(svc.behaviour)
        if m == ("GET", "/channel/connections"):
            return svc.query_connections(_int_param(params, "after", 0),
                                         _float_param(params, "wait", 0.0),
                                         params.get("open") in ("1", "true"))
        if m == ("GET", "/channel/messages"):
            conn = params.get("conn")
            return svc.query_messages(_int_param(params, "after", 0),
                                      _float_param(params, "wait", 0.0),
                                      int(conn) if conn else None)
        if m == ("POST", "/channel/send"):
            conn = svc.connection(_opt_int(req, "conn"))
            built = svc.build_command(req)
            self._send_text(conn, built["text"].encode("utf-8"), req)
            return dict(built, conn=conn.id)
        if m == ("POST", "/channel/burst"):
            # Every message in one go, so that they reach the agent within
            # a few milliseconds of each other.
            conn = svc.connection(_opt_int(req, "conn"))
            messages = req.get("messages")
            if not isinstance(messages, list) or not messages:
                raise BadControl("messages must be a non-empty array")
            conn.send_frames(svc.burst_frames(messages))
            return {"conn": conn.id, "count": len(messages)}
        if m == ("POST", "/channel/rtt"):
            conn = svc.connection(_opt_int(req, "conn"))
            count = req.get("count", 100)
            if not isinstance(count, int) or not 1 <= count <= 100000:
                raise BadControl("count must be an integer from 1 to 100000")
            return {"conn": conn.id, "seconds": svc.round_trips(conn, count, _opt_str(req, "text"))}
        if m == ("POST", "/channel/raw"):
            conn = svc.connection(_opt_int(req, "conn"))
            if "b64" in req:
                data = _b64(req["b64"])
            elif isinstance(req.get("text"), str):
                data = req["text"].encode("utf-8", "surrogatepass")
            else:
                raise BadControl("give text or b64")
            self._send_text(conn, data, req)
            return {"conn": conn.id, "size": len(data)}
        if m == ("POST", "/channel/ping"):
            conn = svc.connection(_opt_int(req, "conn"))
            payload = (_opt_str(req, "payload") or "").encode("utf-8")
            if len(payload) > 125:
                raise BadControl("ping payload longer than 125 bytes")
            conn.send_frames([ws_frame(OP_PING, payload)])
            return {"conn": conn.id}
        if m == ("POST", "/channel/close"):
            conn = svc.connection(_opt_int(req, "conn"))
            if req.get("abrupt"):
                svc.note_close(conn.id, "abort", None, "")
                conn.abort()
            else:
                code = req.get("code", 1000)
                if code is not None and not (isinstance(code, int) and 0 <= code <= 65535):
                    raise BadControl("code must be an integer or null")
                conn.send_close(code, _opt_str(req, "reason") or "")
            return {"conn": conn.id}
        if m == ("POST", "/reset"):
            svc.reset(bool(req.get("state", False)))
            return {"reset": True}
        if m == ("POST", "/shutdown"):
            # A moment's grace so this answer leaves before the sockets close.
            t = threading.Timer(0.2, self.server.stop_all)
            t.daemon = True
            t.start()
            return {"stopping": True}
        return None

    def _send_text(self, conn, data, req):
        opcode = OP_BINARY if req.get("binary") else OP_TEXT
        size = _opt_int(req, "fragment_size") or 0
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

    def _add_script(self, req):
        path = req.get("path")
        if not isinstance(path, str) or not path.startswith("/"):
            raise BadControl("path must be a string starting with '/'")
        if path.startswith("/_dev"):
            raise BadControl("control paths cannot be scripted")
        method = _opt_str(req, "method")
        answers = req.get("answers")
        if not isinstance(answers, list) or not answers:
            raise BadControl("answers must be a non-empty array")
        parsed = []
        for a in answers:
            ans = _parse_answer(a)
            parsed.extend([ans] * ans["count"])
        return self.svc.add_script(path, bool(req.get("prefix", False)),
                                   method.upper() if method else None, parsed,
                                   bool(req.get("replace", False)))

    def _content(self, req, name):
        if not isinstance(name, str) or not name:
            name = "f-" + secrets.token_hex(6) + ".zip"
        if "path" in req:
            if not isinstance(req["path"], str):
                raise BadControl("path must be a string")
            return name, None, os.path.abspath(req["path"])
        if "content_b64" in req:
            return name, _b64(req["content_b64"]), None
        if isinstance(req.get("text"), str):
            return name, req["text"].encode("utf-8"), None
        raise BadControl("give file, content_b64, text or path")

    def _file_for(self, req):
        if "file" in req:
            rec = self.svc.get_file(req["file"]) if isinstance(req["file"], str) else None
            if rec is None:
                raise BadControl("unknown file %r" % (req["file"],))
            return {"name": rec["name"], "sha512": rec["sha512"], "size": rec["size"]}
        if "source" in req and not any(k in req for k in ("path", "content_b64", "text")):
            return None
        return self.svc.add_file(*self._content(req, req.get("file_name")))

    def _add_package(self, req):
        for k in ("id", "key"):
            if not isinstance(req.get(k), str):
                raise BadControl("%s must be a string" % k)
        platform = _opt_str(req, "platform") or "windows"
        f = self._file_for(req)
        source = _opt_str(req, "source")
        if f is None and not source:
            raise BadControl("give file, content_b64, text, path or source")
        rec = {"platform": platform, "id": req["id"], "key": req["key"],
               "name": _opt_str(req, "name"), "file": f["name"] if f else None,
               "sha512": _opt_str(req, "sha512") or (f["sha512"] if f else ""),
               "size": f["size"] if f else None, "source": source}
        with self.svc.lock:
            if len(self.svc.packages) >= MAX_CATALOGUE:
                raise BadControl("too many packages")
            self.svc.packages[(platform, req["id"], req["key"])] = rec
        return dict(rec, source=source or self.svc.service_url() + "files/" +
                    urllib.parse.quote(rec["file"] or ""))

    def _add_release(self, req):
        version = req.get("version")
        if not isinstance(version, str):
            raise BadControl("version must be a string")
        tag = _opt_str(req, "tag") or "stable"
        platform = _opt_str(req, "platform") or "windows"
        f = self._file_for(req)
        source = _opt_str(req, "source")
        if f is None and not source:
            raise BadControl("give file, content_b64, text, path or source")
        sha = req["sha512"] if "sha512" in req else (f["sha512"] if f else "")
        rec = {"platform": platform, "tag": tag, "version": version,
               "file": f["name"] if f else None, "sha512": sha,
               "size": f["size"] if f else None, "source": source}
        with self.svc.lock:
            if len(self.svc.releases) >= MAX_CATALOGUE:
                raise BadControl("too many releases")
            self.svc.releases[(platform, tag, version)] = rec
        return dict(rec, source=source or self.svc.service_url() + "files/" +
                    urllib.parse.quote(rec["file"] or ""))

    def _set_behaviour(self, req):
        with self.svc.lock:
            b = dict(self.svc.behaviour)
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
                    self.svc.burst_frames(v)  # refuse what cannot be signed now
            elif k == "token_ttl":
                if isinstance(v, bool) or not isinstance(v, (int, float)) or v <= 0:
                    raise BadControl("token_ttl must be a positive number")
            else:
                raise BadControl("unknown behaviour %r" % k)
            b[k] = v
        with self.svc.lock:
            self.svc.behaviour = b

    @staticmethod
    def _canonical(req):
        if "text_b64" in req:
            data = _b64(req["text_b64"])
        elif isinstance(req.get("text"), str):
            data = req["text"].encode("utf-8", "surrogatepass")
        else:
            raise BadControl("give text or text_b64")
        try:
            value = read_json(data)
            return {"signature": write_json(value, html_escape=False),
                    "wire": write_json(value, html_escape=True)}
        except JsonError as e:
            return {"error": str(e)}


class _Upgraded(Exception):
    def __init__(self, conn):
        super().__init__("upgraded")
        self.conn = conn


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
        body = _b64(a["body_b64"])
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


def _b64(v):
    if not isinstance(v, str):
        raise BadControl("base64 value must be a string")
    try:
        return base64.b64decode(v, validate=True)
    except (ValueError, binascii.Error):
        raise BadControl("invalid base64") from None


def _opt_str(req, name):
    v = req.get(name)
    if v is not None and not isinstance(v, str):
        raise BadControl("%s must be a string" % name)
    return v


def _opt_int(req, name):
    v = req.get(name)
    if v is not None and (isinstance(v, bool) or not isinstance(v, int)):
        raise BadControl("%s must be an integer" % name)
    return v


def _opt_num(req, name):
    v = req.get(name)
    if v is not None and (isinstance(v, bool) or not isinstance(v, (int, float))):
        raise BadControl("%s must be a number" % name)
    return v


def _int_param(params, name, default):
    try:
        return int(params.get(name, default))
    except ValueError:
        raise BadControl("%s must be an integer" % name) from None


def _float_param(params, name, default):
    try:
        v = float(params.get(name, default))
    except ValueError:
        raise BadControl("%s must be a number" % name) from None
    if math.isnan(v):
        raise BadControl("%s must be a number" % name)
    return v


class Listener(socketserver.TCPServer):
    """A loopback listener; one thread per TCP connection, all tracked so that
    stopping ends every one of them."""

    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, svc, port, ssl_ctx=None, control_only=False, stop_all=None):
        self.svc = svc
        self.ssl_ctx = ssl_ctx
        self.control_only = control_only
        self.stop_all = stop_all
        self.active = {}
        self.active_lock = threading.Lock()
        self.conn_numbers = itertools.count(1)
        super().__init__((HOST, port), Handler)

    def process_request(self, request, client_address):
        with self.active_lock:
            if len(self.active) >= MAX_CONNECTIONS:
                self.shutdown_request(request)
                return
            n = next(self.conn_numbers)
            self.active[n] = request
        t = threading.Thread(target=self._serve, args=(request, client_address, n),
                             name="http-%d" % n, daemon=True)
        t.start()

    def _serve(self, request, client_address, n):
        sock = request
        try:
            if self.ssl_ctx is not None:
                request.settimeout(10)
                try:
                    sock = self.ssl_ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    with self.svc.lock:
                        self.svc.tls_failure_count += 1
                        self.svc.tls_failures.append({"time": _now(), "error": str(e)})
                        self.svc.cond.notify_all()
                    return
                with self.active_lock:
                    self.active[n] = sock
            _conn_ctx.conn_no = n
            try:
                Handler(sock, client_address, self)
            except _Upgraded as up:
                self._run_channel(up.conn)
            except (OSError, ssl.SSLError):
                pass
        finally:
            with self.active_lock:
                self.active.pop(n, None)
            try:
                sock.close()
            except OSError:
                pass
            if sock is not request:
                try:
                    request.close()
                except OSError:
                    pass

    def _run_channel(self, conn):
        conn.run()

    def close_connections(self):
        with self.active_lock:
            socks = list(self.active.values())
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class DevService:
    """The whole service: state, listeners and their threads."""

    def __init__(self, port=0, tls_cert=None, tls_key=None, tokens=(), tenant=DEFAULT_TENANT,
                 signing_seed=None, verbose=False, idle_timeout=300.0):
        self.svc = ServiceState(Signer(signing_seed), tenant, verbose, idle_timeout)
        for t in tokens:
            self.svc.add_enrol_token(t)
        ctx = None
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls_cert, tls_key)
        self.listeners = [Listener(self.svc, port, ctx, stop_all=self.stop)]
        self.svc.port = self.listeners[0].server_address[1]
        self.svc.control_port = self.svc.port
        self.svc.tls = ctx is not None
        if ctx is not None:
            ctl = Listener(self.svc, 0, None, control_only=True, stop_all=self.stop)
            self.listeners.append(ctl)
            self.svc.control_port = ctl.server_address[1]
        self.threads = []
        self.started = False
        self.stopped = threading.Event()
        self._stop_lock = threading.Lock()

    @property
    def port(self):
        return self.svc.port

    @property
    def control_port(self):
        return self.svc.control_port

    @property
    def url(self):
        return self.svc.service_url()

    @property
    def control_url(self):
        # With TLS the control API has a plain listener of its own.
        return "http://%s:%d/" % (HOST, self.control_port)

    def start(self):
        self.started = True
        for listener in self.listeners:
            t = threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.2},
                                 name="listener-%d" % listener.server_address[1], daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        with self._stop_lock:
            if self.stopped.is_set():
                return
            self.svc.close_all()
            for listener in self.listeners:
                if self.started:
                    listener.shutdown()
                listener.server_close()
                listener.close_connections()
            self.stopped.set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# Where the demo package puts its file inside the agent's Windows machine.
DEMO_FOLDER = r"C:\ProgramData\Stelvik Demo"
DEMO_FILE = DEMO_FOLDER + r"\hello.txt"


def _demo_package(svc):
    """Registers a package whose archive holds hello.txt; returns the package
    lists (cmd 6 data) for an action: installing copies the file to
    DEMO_FILE, uninstalling deletes it."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("hello.txt", "Hello from the Stelvik demo package.\r\n")
    f = svc.add_file("demo-hello.zip", buf.getvalue())
    with svc.lock:
        svc.packages[("windows", "demo-hello", "hello-1")] = {
            "platform": "windows", "id": "demo-hello", "key": "hello-1", "name": "Demo Hello",
            "file": f["name"], "sha512": f["sha512"], "size": f["size"], "source": None}
    package = {
        "key": "hello-1", "hash": f["sha512"], "name": "demo-hello",
        "check": {"windows": {"command": 'type "%s" >nul 2>&1' % DEMO_FILE}},
        "install": {"windows": {"command": 'mkdir "%s" 2>nul & copy /y hello.txt "%s"'
                                % (DEMO_FOLDER, DEMO_FILE)}},
        "uninstall": {"windows": {"command": 'del "%s"' % DEMO_FILE}}}

    def package_list(action, status):
        return {"package_updated_at": time.time(), "packages": [{
            "id": "demo-hello", "name": "Demo Hello", "action": action, "status": status,
            "package": package}]}
    return package_list


def _demo_exchange(svc, conn, message, wanted, label, timeout):
    """Sends a signed command and prints and returns the first agent message
    (parsed) for which wanted(value) is true; None when none arrives in time."""
    after = svc.last_message_seq
    built = svc.build_command({"message": message})
    try:
        conn.send_frames([ws_frame(OP_TEXT, built["text"].encode("utf-8"))])
    except ChannelClosed as e:
        print("Channel closed before the command was sent: %s" % e, flush=True)
        return None
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = svc.query_messages(after, min(1.0, end - time.monotonic()))["messages"]
        for m in found:
            after = max(after, m["seq"])
            try:
                value = read_json(m["text"])
            except JsonError:
                continue
            if isinstance(value, dict) and wanted(value):
                print("%s: %s" % (label, m["text"]), flush=True)
                return value
    print("No answer to the command within %g seconds." % timeout, flush=True)
    return None


def _demo(service, timeout):
    svc = service.svc
    print("Waiting for the agent's command channel...", flush=True)
    conn = svc.wait_for_open_connection(timeout)
    if conn is None:
        print("No agent connected within %g seconds." % timeout, flush=True)
        return 1
    print("Agent connected (channel %d)." % conn.id, flush=True)

    def reply_to(msg_id):
        return lambda v: v.get("replyTo") == msg_id

    def report(v):
        return v.get("cmd") == 11

    print("Sending a version query.", flush=True)
    if _demo_exchange(svc, conn, {"cmd": 0, "id": "demo-1", "data": {}},
                      reply_to("demo-1"), "Reply", timeout) is None:
        return 1
    print("Sending an osquery query.", flush=True)
    rows = _demo_exchange(svc, conn, {"cmd": 5, "id": "demo-2", "data": {
        "query": "select name, version, platform from os_version"}},
        reply_to("demo-2"), "Reply", timeout)
    if rows is None:
        return 1
    package_list = _demo_package(svc)
    print("Sending a package list that installs %s." % DEMO_FILE, flush=True)
    installed = _demo_exchange(svc, conn, {"cmd": 6, "id": "demo-3",
                                           "data": package_list("install", 0)},
                               report, "Report", timeout)
    if installed is None or installed.get("data", {}).get("status") != 1:
        return 1
    print("Sending a package list that removes it again.", flush=True)
    removed = _demo_exchange(svc, conn, {"cmd": 6, "id": "demo-4",
                                         "data": package_list("uninstall", 1)},
                             report, "Report", timeout)
    if removed is None or removed.get("data", {}).get("status") != 1:
        return 1
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="stelvik_devservice.py",
        description="Development web service for the Stelvik agent (loopback only).",
        epilog="With --demo the service waits for the agent's command channel, sends a "
               "version query, an osquery query and two package lists (install, then "
               "uninstall), prints every answer and exits 0 (1 on a failure or time-out); "
               "add --keep-running to go on serving afterwards.")
    p.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free port)")
    p.add_argument("--port-file", help="write the port here once listening (second line: "
                                        "plain control port when TLS is on)")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS and wss")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--token", action="append", default=[],
                   help="enrolment token to accept (repeatable)")
    p.add_argument("--tenant", default=DEFAULT_TENANT, help="tenant of new agents")
    p.add_argument("--signing-key-seed", help="64 hex digits: fixed Ed25519 seed")
    p.add_argument("--idle-timeout", type=float, default=300.0,
                   help="seconds before an idle keep-alive connection is closed")
    p.add_argument("--demo", action="store_true", help="run the demo exchange")
    p.add_argument("--demo-timeout", type=float, default=600.0)
    p.add_argument("--keep-running", action="store_true",
                   help="with --demo: keep serving after the reply")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    seed = None
    if args.signing_key_seed:
        try:
            seed = bytes.fromhex(args.signing_key_seed)
        except ValueError:
            seed = b""
        if len(seed) != 32:
            p.error("--signing-key-seed needs 64 hex digits")

    # Installed before the port file appears: that file tells callers the
    # service is ready, including to be stopped.
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    service = DevService(args.port, args.tls_cert, args.tls_key, args.token, args.tenant,
                         seed, args.verbose, args.idle_timeout).start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % service.port)
            if service.control_port != service.port:
                f.write("%d\n" % service.control_port)
        os.replace(tmp, args.port_file)
    print("Stelvik dev service listening on %s" % service.url, flush=True)
    if service.control_port != service.port:
        print("Control API on %s_dev/" % service.control_url, flush=True)
    for t in args.token:
        print("Enrol with: Stelvik.exe -service %s -token %s" % (service.url, t), flush=True)

    code = 0
    if args.demo:
        result = []
        t = threading.Thread(target=lambda: result.append(_demo(service, args.demo_timeout)),
                             daemon=True)
        t.start()
        while t.is_alive() and not stop.is_set() and not service.stopped.is_set():
            t.join(0.2)
        code = result[0] if result else 1
        if code == 0 and args.keep_running:
            print("Still serving; stop with Ctrl-C.", flush=True)
    if not args.demo or (code == 0 and args.keep_running):
        while not stop.is_set() and not service.stopped.is_set():
            stop.wait(0.5)
    service.stop()
    return code


if __name__ == "__main__":
    sys.exit(main())
