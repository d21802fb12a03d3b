"""Canonical JSON of the command channel, written independently of the agent.

read_json reads a text the way the agent reads one (numbers as doubles, lone
surrogates and invalid UTF-8 as U+FFFD, a depth limit); write_json writes the
signature form (members sorted by key bytes, compact) or the wire form (the
same with <, > and & escaped); a Style varies only the transmitted text.
"""

import codecs
import math
import re

from .settings import MAX_DEPTH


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
