"""Self-tests of the development web service.

Run: /usr/bin/python3 -m unittest discover -s devservice
"""

import base64
import datetime
import hashlib
import http.client
import json
import math
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import devclient  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402
from stelvik_dev.canonical_json import (JsonError, Style, format_double,  # noqa: E402
                                        read_json, signature_text, write_json)
from stelvik_dev.server import DevService  # noqa: E402
from stelvik_dev.signing import SIG_VARIANTS, Signer, eddsa_sign  # noqa: E402
from stelvik_dev.state import ServiceState  # noqa: E402
from stelvik_dev.websocket import ws_accept  # noqa: E402

REGISTER = "/agent/api/1.0/agent/register"
TOKENS = "/auth/api/1.0/user/me/tokens"
TOKEN = "/auth/api/1.0/user/me/token"
CONNECT = "/agent/api/1.0/agent/connect"
UPDATE = "/agent/api/1.0/agent/update"


def canon(text, wire=False):
    return write_json(read_json(text), html_escape=wire).encode("utf-8")


def verify(pem, data, sig_hex):
    key = serialization.load_pem_public_key(pem.encode("ascii"))
    assert isinstance(key, ed25519.Ed25519PublicKey)
    try:
        key.verify(bytes.fromhex(sig_hex), data)
        return True
    except (InvalidSignature, ValueError):
        return False


class CanonicalJsonTest(unittest.TestCase):
    def test_documented_texts(self):
        src = '{ "b" : 1.0, "a" : [true, null, "x<y"], "B" : "\\u00e9" }'
        self.assertEqual(canon(src), '{"B":"é","a":[true,null,"x<y"],"b":1}'.encode())
        self.assertEqual(canon(src, wire=True),
                         '{"B":"é","a":[true,null,"x\\u003cy"],"b":1}'.encode())
        self.assertEqual(canon('{"a":1,"a":2}'), b'{"a":2}')

    def test_numbers_read_and_written_again(self):
        cases = [("1e2", "100"), ("0.1e1", "1"), ("1E+2", "100"), ("100.000", "100"),
                 ("0.0000001", "1e-7"), ("1e21", "1e+21"), ("1e20", "100000000000000000000"),
                 ("123456789012345678901", "123456789012345680000"), ("-0.0", "-0"),
                 ("-0", "-0"), ("9007199254740993", "9007199254740992"),
                 ("1e-400", "0"), ("-1e-400", "-0")]
        for src, want in cases:
            with self.subTest(src=src):
                self.assertEqual(canon(src), want.encode())

    def test_double_notation(self):
        cases = [(100.0, "100"), (0.5, "0.5"), (123.456, "123.456"), (0.000001, "0.000001"),
                 (1e20, "100000000000000000000"), (9007199254740992.0, "9007199254740992"),
                 (1e21, "1e+21"), (1.5e-7, "1.5e-7"), (1.2345e-10, "1.2345e-10"),
                 (5e-324, "5e-324"), (1.7976931348623157e308, "1.7976931348623157e+308"),
                 (-2.5, "-2.5"), (0.0, "0"), (-0.0, "-0"), (1e-6, "0.000001"),
                 (math.nextafter(1e-6, 0), "9.999999999999997e-7"),
                 (math.nextafter(1e21, 0), "999999999999999900000")]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(format_double(value), want)
        for bad in (float("nan"), float("inf"), float("-inf")):
            with self.assertRaises(JsonError):
                write_json(bad)

    def test_strings(self):
        cases = [('"\\/"', b'"/"'), ('"\\u0041"', b'"A"'),
                 ('"\\ud83d\\ude00"', b'"\xf0\x9f\x98\x80"'),
                 ('"\\ud800"', b'"\xef\xbf\xbd"'), ('"\\ud800\\u0041"', b'"\xef\xbf\xbdA"'),
                 ('"\\ude00\\ud83d\\ude00"', b'"\xef\xbf\xbd\xf0\x9f\x98\x80"'),
                 ('"\\u0001"', b'"\\u0001"'), ('"\\u001B"', b'"\\u001b"'),
                 ('"\\u007f"', b'"\x7f"'), ('"\\u2028\\u2029"', b'"\\u2028\\u2029"'),
                 ('"\\b\\f\\n\\r\\t\\"\\\\"', b'"\\b\\f\\n\\r\\t\\"\\\\"'),
                 ('"<>&"', b'"<>&"')]
        for src, want in cases:
            with self.subTest(src=src):
                self.assertEqual(canon(src), want)
        self.assertEqual(canon('"<>&\\u2028"', wire=True), b'"\\u003c\\u003e\\u0026\\u2028"')

    def test_invalid_utf8_bytes_each_become_replacement(self):
        value = read_json(b'"a\xe2\x82b\xed\xa0\x80\xffc"')
        self.assertEqual(value, "a\ufffd\ufffdb\ufffd\ufffd\ufffd\ufffdc")

    def test_key_order_is_by_bytes(self):
        text = write_json({"a": 1, "B": 2, "é": 3, "z": 4, "": 5, "ab": 6})
        self.assertEqual(text, '{"":5,"B":2,"a":1,"ab":6,"z":4,"é":3}')

    def test_depth(self):
        deep = "[" * 10000 + "]" * 10000
        self.assertEqual(canon(deep), deep.encode())
        with self.assertRaisesRegex(JsonError, "exceeded max depth"):
            read_json("[" * 10001 + "]" * 10001)
        with self.assertRaisesRegex(JsonError, "exceeded max depth"):
            read_json('{"a":' * 10001 + "1" + "}" * 10001)

    def test_rejected_texts(self):
        for bad in ["{} {}", "", "   ", "1e400", "-1e400", "01", "1.", ".5", "+1", "[1,]",
                    '{"a":1,}', "NaN", "Infinity", "tru", '"\x01"', '"\\x41"', '"\\u12"',
                    "{'a':1}", '{"a" 1}', "[", '"abc']:
            with self.subTest(bad=bad):
                with self.assertRaises(JsonError):
                    read_json(bad)

    def test_transmit_styles_read_back_to_the_signed_text(self):
        message = {"cmd": 5, "id": "r-1", "data": {"query": "select 'é' < 1 & 2",
                                                    "n": [1, 2.5, -0.0, 10 ** 21, "a/b"],
                                                    "emoji": "\U0001F600"}}
        signed = signature_text(message)
        styles = [dict(order="reverse", whitespace=" "), dict(order="given", whitespace="\r\n\t"),
                  dict(escape_non_ascii=True, escape_slash=True), dict(float_ints=True),
                  dict(html_escape=True), dict(duplicate_decoys=True)]
        for style in styles:
            with self.subTest(style=style):
                text = write_json(message, style=Style(**style))
                self.assertEqual(signature_text(read_json(text)), signed)
        self.assertEqual(write_json({"a": [1, 2.0, 0.5]}, style=Style(float_ints=True)),
                         '{"a":[1.0,2.0,0.5]}')


class SignatureTest(unittest.TestCase):
    def setUp(self):
        self.state = ServiceState(Signer())

    def test_signed_command_verifies_over_canonical_text(self):
        built = self.state.build_command({
            "message": {"cmd": 0, "id": "r-17", "data": {"q": "x<y", "n": 1.0}},
            "style": {"order": "reverse", "whitespace": " ", "escape_non_ascii": True}})
        sent = read_json(built["text"])
        sig = sent.pop("sig")
        self.assertEqual(sig, built["sig"])
        self.assertEqual(signature_text(sent), built["signed_text"].encode())
        self.assertEqual(built["signed_text"], '{"cmd":0,"data":{"n":1,"q":"x<y"},"id":"r-17"}')
        self.assertTrue(verify(self.state.signer.public_pem, built["signed_text"].encode(), sig))

    def test_public_key_is_spki_pem(self):
        pem = self.state.signer.public_pem
        self.assertTrue(pem.startswith("-----BEGIN PUBLIC KEY-----\n"))
        der = serialization.load_pem_public_key(pem.encode()).public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.assertEqual(der[:12].hex(), "302a300506032b6570032100")
        self.assertEqual(der[12:], self.state.signer.public_raw)

    def test_variants(self):
        msg = {"cmd": 0, "id": 1, "data": {}}
        signed = signature_text(msg)
        pem = self.state.signer.public_pem
        good = {"ed25519", "upper_hex"}
        for variant in SIG_VARIANTS:
            with self.subTest(variant=variant):
                sig = self.state.build_command({"message": msg, "variant": variant})["sig"]
                self.assertEqual(verify(pem, signed, sig), variant in good)
        self.assertEqual(len(self.state.build_command(
            {"message": msg, "variant": "truncated"})["sig"]), 126)

    def test_rfc8032_context_and_prehash_vectors(self):
        seed = bytes.fromhex("0305334e381af78f141cb666f6199f57bc3495335a256a95bd2a55bf546663f6")
        sig = eddsa_sign(seed, bytes.fromhex("f726936d19c800494e3fdaff20b276a8"), "ctx", b"foo")
        self.assertEqual(sig.hex(), "55a4cc2f70a54e04288c5f4cd1e45a7bb520b36292911876cada7323198dd87a"
                                    "8b36950b95130022907a7fb7c4e9b2d5f6cca685a587b4b21f4b888e4e7edb0d")
        seed = bytes.fromhex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42")
        sig = eddsa_sign(seed, b"abc", "ph")
        self.assertEqual(sig.hex(), "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
                                    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406")
        signer = Signer()
        self.assertEqual(eddsa_sign(signer.seed, b"m"), signer._key.sign(b"m"))

    def test_template_and_transmit_overrides(self):
        built = self.state.build_command({"message": {"cmd": 0, "id": "a", "data": {}},
                                          "template": '{"cmd":0,"id":"b","data":{},"sig":"$SIG"}'})
        self.assertEqual(built["text"], '{"cmd":0,"id":"b","data":{},"sig":"%s"}' % built["sig"])
        built = self.state.build_command({"message": {"cmd": 0, "id": "a", "data": {}},
                                          "sig_value": 12})
        self.assertEqual(read_json(built["text"])["sig"], 12)
        built = self.state.build_command({"message": {"cmd": 0, "id": "a", "data": {}},
                                          "omit_sig": True})
        self.assertNotIn("sig", read_json(built["text"]))


class ServiceCase(unittest.TestCase):
    """An in-process service on an ephemeral port."""

    tokens = ("ab-cd-ef",)

    def setUp(self):
        self.service = DevService(tokens=self.tokens).start()
        self.ctl = devclient.Control(self.service.control_port, self.service.url)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        self.service.stop()

    def http(self):
        c = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=30)
        self.conns.append(c)
        return c

    def request(self, method, path, body=None, key=None, conn=None, raw=None, headers=None):
        conn = conn or self.http()
        h = dict(headers or {})
        if key is not None:
            h["Secureauth-Accesskey"] = key
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        payload = resp.read()
        return resp, payload

    def enrol(self, token="ab$$cd$$ef"):
        resp, body = self.request("GET", REGISTER, {"data": {
            "hostname": "pc01", "entity": "", "tag": "stable", "version": "0.0.0.0",
            "platform": "windows"}}, key=token)
        self.assertEqual(resp.status, 200, body)
        return json.loads(body)


class ApiTest(ServiceCase):
    def test_enrolment_needs_the_normalised_token(self):
        resp, _ = self.request("GET", REGISTER, {"data": {
            "hostname": "pc01", "entity": "", "tag": "stable", "version": "0.0.0.0",
            "platform": "windows"}}, key="ab-cd-ef")
        self.assertEqual(resp.status, 401)
        answer = self.enrol()
        self.assertEqual(set(answer), {"id", "username", "tenant", "access_key",
                                       "signing_public_key"})
        self.assertEqual(answer["tenant"], "acme")
        self.assertEqual(answer["signing_public_key"], self.ctl.signing_key()["pem"])
        agent = self.ctl.agents()[0]
        self.assertEqual((agent["hostname"], agent["platform"]), ("pc01", "windows"))

    def test_enrolment_body_is_checked(self):
        for body in [None, {"data": {"hostname": "x"}}, {"data": []}, [],
                     {"data": {"hostname": 1, "entity": "", "tag": "", "version": "",
                               "platform": ""}}]:
            with self.subTest(body=body):
                resp, _ = self.request("GET", REGISTER, body, key="ab$$cd$$ef")
                self.assertEqual(resp.status, 400)

    def test_rotation(self):
        key = self.enrol()["access_key"]
        conn = self.http()
        resp, body = self.request("GET", TOKENS, key=key, conn=conn)
        self.assertEqual(resp.status, 200)
        old_ids = [t["id"] for t in json.loads(body)["tokens"]]
        self.assertEqual(len(old_ids), 1)
        expiry = int(time.time()) + 5184000
        resp, body = self.request("PUT", TOKEN, {"data": {"name": "u", "expiry": expiry}},
                                  key=key, conn=conn)
        self.assertEqual(resp.status, 200, body)
        new_key = json.loads(body)["token"]
        for bad in [{"data": {"name": "u", "expiry": float(expiry)}},
                    {"data": {"name": "u", "expiry": 1000}}, {"data": {"name": "u"}}]:
            resp, _ = self.request("PUT", TOKEN, bad, key=key, conn=conn)
            self.assertEqual(resp.status, 400)
        resp, _ = self.request("DELETE", TOKEN, {"data": {"token": old_ids[0]}}, key=new_key,
                               conn=conn)
        self.assertEqual(resp.status, 200)
        resp, _ = self.request("DELETE", TOKEN, {"data": {"token": old_ids[0]}}, key=new_key,
                               conn=conn)
        self.assertEqual(resp.status, 404)
        resp, _ = self.request("GET", TOKENS, key=key, conn=conn)
        self.assertEqual(resp.status, 401)
        resp, body = self.request("GET", TOKENS, key=new_key, conn=conn)
        self.assertEqual([t["expiry"] for t in json.loads(body)["tokens"]], [expiry])
        # All of the rotation went over one kept-alive connection.
        self.assertEqual(len({r["conn"] for r in self.ctl.requests() if r["path"] != REGISTER}), 1)

    def test_requests_are_recorded_as_received(self):
        self.request("GET", TOKENS, key="")
        self.request("PUT", TOKEN, raw=b"\xff{}", key="k", headers={"X-Odd-CASE": "v"})
        log = self.ctl.requests()
        self.assertEqual([(r["method"], r["path"], r["status"]) for r in log],
                         [("GET", TOKENS, 401), ("PUT", TOKEN, 401)])
        names = [n for n, _ in log[1]["headers"]]
        self.assertIn("Secureauth-Accesskey", names)
        self.assertIn("X-Odd-CASE", names)
        self.assertEqual(base64.b64decode(log[1]["body_b64"]), b"\xff{}")
        self.assertEqual(log[1]["body"], "\ufffd{}")
        self.ctl.clear_requests()
        self.assertEqual(self.ctl.requests(), [])

    def test_connect_package_and_update(self):
        key = self.enrol()["access_key"]
        resp, body = self.request("GET", CONNECT, key=key)
        answer = json.loads(body)
        self.assertEqual(answer["url"], "ws://127.0.0.1:%d/channel/" % self.service.port)
        self.assertTrue(answer["token"])

        archive = b"PK\x05\x06" + bytes(18)
        pkg = self.ctl.add_package("pkg1", "k1", data=archive)
        self.assertEqual(pkg["sha512"], hashlib.sha512(archive).hexdigest())
        resp, body = self.request("GET", "/agent/api/1.0/agent/package/windows/pkg1/k1", key=key)
        source = json.loads(body)["source"]
        resp, body = self.request("GET", urllib.parse.urlsplit(source).path)
        self.assertEqual((resp.status, body), (200, archive))
        resp, _ = self.request("GET", "/agent/api/1.0/agent/package/windows/pkg1/k2", key=key)
        self.assertEqual(resp.status, 404)

        rel = self.ctl.add_release("1.2.3.4", data=b"zip")
        self.ctl.add_release("9.9.9.9", data=b"zip", tag="beta")
        resp, body = self.request("GET", UPDATE, {"data": {"tag": "stable",
                                                           "platform": "windows"}}, key=key)
        self.assertEqual(json.loads(body), {"versions": {"1.2.3.4": rel["sha512"]}})
        resp, body = self.request("GET", UPDATE + "/windows/stable/1.2.3.4", key=key)
        self.assertTrue(json.loads(body)["source"].startswith(self.service.url + "files/"))
        resp, _ = self.request("GET", UPDATE + "/windows/stable/1.0.0.0", key=key)
        self.assertEqual(resp.status, 404)
        resp, _ = self.request("GET", UPDATE, {"data": {"tag": "stable",
                                                        "platform": "windows"}}, key="nope")
        self.assertEqual(resp.status, 401)

    def test_releases_can_be_published_broken(self):
        key = self.enrol()["access_key"]
        check = {"data": {"tag": "stable", "platform": "windows"}}
        self.ctl.add_release("2.0.0.0", data=b"zip", sha512="00" * 64)
        self.ctl.add_release("3.0.0.0", source="http://127.0.0.1:9/none.zip")
        resp, body = self.request("GET", UPDATE, check, key=key)
        self.assertEqual(json.loads(body), {"versions": {"2.0.0.0": "00" * 64,
                                                         "3.0.0.0": ""}})
        resp, body = self.request("GET", UPDATE + "/windows/stable/3.0.0.0", key=key)
        self.assertEqual(json.loads(body), {"source": "http://127.0.0.1:9/none.zip"})
        self.ctl.call("DELETE", "/releases")
        resp, body = self.request("GET", UPDATE, check, key=key)
        self.assertEqual(json.loads(body), {"versions": {}})

    def test_scripted_answers(self):
        self.ctl.script(TOKENS, [
            {"status": 503, "count": 2},
            {"status": 429, "headers": {"Retry-After": "3"}, "body": "{}"},
            {"status": 200, "body": "[]"},
            {"status": 200, "body": "not json"},
            {"status": 204},
            {"status": 200, "json": {"tokens": "x"}, "delay": 0.3},
        ])
        conn = self.http()
        seen = []
        for _ in range(7):
            start = time.monotonic()
            resp, body = self.request("GET", TOKENS, key="k", conn=conn)
            seen.append((resp.status, resp.getheader("Retry-After"), body,
                         resp.getheader("Content-Length"), time.monotonic() - start >= 0.3))
        self.assertEqual(seen, [
            (503, None, b"", "0", False), (503, None, b"", "0", False),
            (429, "3", b"{}", "2", False), (200, None, b"[]", "2", False),
            (200, None, b"not json", "8", False), (204, None, b"", None, False),
            (200, None, b'{"tokens":"x"}', "14", True)])
        resp, _ = self.request("GET", TOKENS, key="k", conn=conn)
        self.assertEqual(resp.status, 401)  # the script is used up
        self.assertEqual(len({r["conn"] for r in self.ctl.requests()}), 1)

    def test_scripted_drop_and_pass(self):
        self.ctl.script("/channel/", [{"drop": True}], prefix=True)
        self.ctl.script(TOKENS, [{"delay": 0.2, "pass": True}])
        resp, _ = self.request("GET", TOKENS, key="k")
        self.assertEqual(resp.status, 401)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.request("GET", "/channel/acme/x")
        self.assertEqual(self.ctl.requests(path="/channel/acme/x")[0]["status"], 0)

    def test_bad_scripts_are_refused(self):
        for script in [{"path": "x", "answers": [{}]}, {"path": "/a", "answers": []},
                       {"path": "/a", "answers": [{"status": 99}]},
                       {"path": "/a", "answers": [{"headers": {"A": "b\r\nc"}}]},
                       {"path": "/a", "answers": [{"headers": {"Content-Length": "1"}}]},
                       {"path": "/a", "answers": [{"bogus": 1}]}]:
            with self.subTest(script=script):
                with self.assertRaises(devclient.ControlError) as cm:
                    self.ctl.call("POST", "/script", script)
                self.assertEqual(cm.exception.status, 400)

    def test_unknown_paths_and_methods(self):
        resp, _ = self.request("GET", "/nope")
        self.assertEqual(resp.status, 404)
        resp, _ = self.request("POST", TOKENS, key="k")
        self.assertEqual((resp.status, resp.getheader("Allow")), (405, "GET"))
        resp, _ = self.request("GET", "//agent/api/1.0/agent/connect")
        self.assertEqual(resp.status, 404)


class WsClient:
    """A small RFC 6455 client for exercising the server side."""

    def __init__(self, url, ssl_ctx=None, key=None):
        u = urllib.parse.urlsplit(url)
        sock = socket.create_connection(("127.0.0.1", u.port), timeout=10)
        if u.scheme == "wss":
            sock = ssl_ctx.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.key = key or base64.b64encode(os.urandom(16)).decode()
        req = ("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (u.path, u.netloc, self.key))
        sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(1)
            if not chunk:
                break
            head += chunk
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {k.lower(): v.strip() for k, _, v in
                        (line.partition(":") for line in lines[1:] if line)}
        self.pongs = []

    def send(self, op, payload, fin=True, mask=True):
        n = len(payload)
        head = bytearray([(0x80 if fin else 0) | op])
        length = n if n < 126 else 126 if n < 65536 else 127
        head.append((0x80 if mask else 0) | length)
        if length == 126:
            head += n.to_bytes(2, "big")
        elif length == 127:
            head += n.to_bytes(8, "big")
        if mask:
            m = os.urandom(4)
            head += m
            payload = bytes(b ^ m[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(bytes(head) + payload)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def frame(self):
        b0, b1 = self._exact(2)
        assert not b1 & 0x80, "server frames are not masked"
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._exact(2), "big")
        elif n == 127:
            n = int.from_bytes(self._exact(8), "big")
        return bool(b0 & 0x80), b0 & 0x0F, self._exact(n)

    def message(self):
        """Next data message; answers pings, records pongs; close -> (8, payload)."""
        parts, op = [], None
        while True:
            fin, fop, payload = self.frame()
            if fop == 9:
                self.send(10, payload)
                continue
            if fop == 10:
                self.pongs.append(payload)
                continue
            if fop == 8:
                return 8, payload
            if fop != 0:
                op = fop
            parts.append(payload)
            if fin:
                return op, b"".join(parts)

    def close(self):
        self.sock.close()


class ChannelTest(ServiceCase):
    def open_channel(self):
        key = self.enrol()["access_key"]
        resp, body = self.request("GET", CONNECT, key=key)
        answer = json.loads(body)
        ws = WsClient(answer["url"] + "acme/" + answer["token"])
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        conn = self.ctl.wait_for_connection(timeout=10)
        return ws, conn, answer

    def test_accept_key(self):
        self.assertEqual(ws_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

    def test_handshake_and_signed_round_trip(self):
        ws, conn, _ = self.open_channel()
        self.assertEqual(ws.headers["sec-websocket-accept"], ws_accept(ws.key))
        self.assertEqual(self.ctl.requests(prefix="/channel/")[0]["status"], 101)
        sent = self.ctl.send_command(5, "q-1", {"query": "select 1 < 2"},
                                     style={"whitespace": " ", "order": "reverse",
                                            "float_ints": True})
        op, data = ws.message()
        self.assertEqual((op, data.decode()), (1, sent["text"]))
        value = read_json(data)
        sig = value.pop("sig")
        self.assertEqual(signature_text(value), sent["signed_text"].encode())
        self.assertTrue(verify(self.ctl.signing_key()["pem"], signature_text(value), sig))
        reply = '{"cmd":1,"data":[{"1 < 2":"1"}],"replyTo":"q-1"}'
        ws.send(1, reply.encode())
        self.assertEqual(self.ctl.wait_for_reply("q-1", timeout=10),
                         {"cmd": 1, "data": [{"1 < 2": "1"}], "replyTo": "q-1"})
        self.assertEqual(self.ctl.messages()["messages"][0]["conn"], conn["id"])

    def test_frame_right_behind_the_upgrade_request_is_kept(self):
        key = self.enrol()["access_key"]
        _, body = self.request("GET", CONNECT, key=key)
        token = json.loads(body)["token"]
        sock = socket.create_connection(("127.0.0.1", self.service.port), timeout=10)
        self.addCleanup(sock.close)
        upgrade = ("GET /channel/acme/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n"
                   % (token, base64.b64encode(os.urandom(16)).decode()))
        frame = bytes([0x81, 0x85]) + bytes(4) + b"early"
        sock.sendall(upgrade.encode() + frame)
        m, _ = self.ctl.wait_for_message(timeout=10)
        self.assertEqual(m["text"], "early")

    def test_channel_token_is_single_use_and_bound_to_tenant(self):
        key = self.enrol()["access_key"]
        _, body = self.request("GET", CONNECT, key=key)
        answer = json.loads(body)
        ws = WsClient(answer["url"] + "other/" + answer["token"])
        self.assertEqual(ws.status, 404)
        ws.close()
        ws = WsClient(answer["url"] + "acme/" + answer["token"])
        self.assertEqual(ws.status, 101)
        ws.close()
        ws = WsClient(answer["url"] + "acme/" + answer["token"])
        self.assertEqual(ws.status, 403)
        ws.close()

    def test_fragments_pings_and_close(self):
        ws, conn, _ = self.open_channel()
        ws.send(1, b'{"a":', fin=False)
        ws.send(9, b"hi")
        ws.send(0, b'"\xc3', fin=False)
        ws.send(0, b'\xa9"}', fin=True)
        self.assertEqual(ws.frame(), (True, 10, b"hi"))
        m, value = self.ctl.wait_for_message(timeout=10)
        self.assertEqual(value, {"a": "é"})
        self.ctl.ping("p1")
        ws.send(1, b"after-ping")  # lets message() see the ping first
        self.ctl.send_raw("x" * 70000, fragment_size=30000)
        op, data = ws.message()
        self.assertEqual((op, len(data)), (1, 70000))
        deadline = time.monotonic() + 10
        while not self.ctl.connections()[0]["pongs"] and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.ctl.connections()[0]["pongs"][0]["payload"], "p1")
        ws.send(8, (1000).to_bytes(2, "big") + b"bye")
        self.assertEqual(ws.frame(), (True, 8, (1000).to_bytes(2, "big")))
        closed = self.ctl.wait_for_close(conn["id"], timeout=10)
        self.assertEqual((closed["close_by"], closed["close_code"], closed["close_reason"]),
                         ("agent", 1000, "bye"))

    def test_service_close_and_abort(self):
        ws, conn, _ = self.open_channel()
        self.ctl.close_channel(code=4000, reason="later")
        self.assertEqual(ws.frame(), (True, 8, (4000).to_bytes(2, "big") + b"later"))
        ws.send(8, (4000).to_bytes(2, "big"))
        self.ctl.wait_for_close(conn["id"], timeout=10)
        self.assertEqual(ws.sock.recv(10), b"")
        ws2, conn2, _ = self.open_channel()
        self.ctl.close_channel(abrupt=True)
        self.assertEqual(ws2.sock.recv(10), b"")
        # The connection leaves the open ones when its reader has seen the
        # end; until then a command to it fails as closing (409).
        self.ctl.wait_for_close(conn2["id"], timeout=10)
        with self.assertRaises(devclient.ControlError) as cm:
            self.ctl.ping()
        self.assertEqual(cm.exception.status, 400)

    def test_protocol_errors_close_the_connection(self):
        cases = [(lambda ws: ws.send(1, b"x", mask=False), 1002),
                 (lambda ws: ws.send(1, b"\xff\xfe"), 1007),
                 (lambda ws: ws.send(0, b"x"), 1002),
                 (lambda ws: ws.send(9, b"x", fin=False), 1002),
                 (lambda ws: ws.send(0x13, b"x"), 1002)]
        for act, code in cases:
            with self.subTest(code=code):
                ws, conn, _ = self.open_channel()
                act(ws)
                fin, op, payload = ws.frame()
                self.assertEqual((op, int.from_bytes(payload[:2], "big")), (8, code))
                self.ctl.wait_for_close(conn["id"], timeout=10)

    def test_echo_and_url_behaviour(self):
        self.ctl.set_behaviour(echo=True)
        ws, _, _ = self.open_channel()
        ws.send(1, b"ping-me")
        self.assertEqual(ws.message(), (1, b"ping-me"))
        self.ctl.set_behaviour(url="https://127.0.0.1:1/x")
        key = self.ctl.create_agent()["access_key"]
        _, body = self.request("GET", CONNECT, key=key)
        self.assertEqual(json.loads(body)["url"], "https://127.0.0.1:1/x")

    def test_upgrade_requires_websocket_headers(self):
        key = self.enrol()["access_key"]
        _, body = self.request("GET", CONNECT, key=key)
        answer = json.loads(body)
        path = urllib.parse.urlsplit(answer["url"]).path + "acme/" + answer["token"]
        resp, _ = self.request("GET", path)
        self.assertEqual(resp.status, 426)
        resp, _ = self.request("GET", path, headers={
            "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": "short"})
        self.assertEqual(resp.status, 400)


def make_cert(directory, name="localhost"):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "cert.pem")
    key_path = os.path.join(directory, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class ProcessTest(unittest.TestCase):
    """The service as tests run it: a child process driven through devclient."""

    def test_tls_service_and_channel(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(tmp, ignore_errors=True))
        cert, key = make_cert(tmp)
        with devclient.DevServiceProcess(tokens=["t-1"], tls_cert=cert, tls_key=key) as dev:
            self.assertTrue(dev.url.startswith("https://127.0.0.1:"))
            self.assertNotEqual(dev.control_port, dev.port)
            ctx = ssl.create_default_context(cafile=cert)
            conn = http.client.HTTPSConnection("localhost", dev.port, context=ctx, timeout=10)
            # Resolve "localhost" to loopback without asking any resolver.
            conn.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", dev.port)),
                                        server_hostname="localhost")
            conn.request("GET", REGISTER, body=json.dumps({"data": {
                "hostname": "h", "entity": "", "tag": "stable", "version": "1",
                "platform": "windows"}}), headers={"secureauth-accessKey": "t$$1"})
            resp = conn.getresponse()
            access_key = json.loads(resp.read())["access_key"]
            conn.request("GET", CONNECT, headers={"secureauth-accessKey": access_key})
            answer = json.loads(conn.getresponse().read())
            conn.close()
            self.assertTrue(answer["url"].startswith("wss://localhost:%d/" % dev.port))
            ws = WsClient(answer["url"] + "acme/" + answer["token"], ssl_ctx=ctx)
            self.assertEqual(ws.status, 101)
            dev.wait_for_connection(timeout=10)
            sent = dev.send_command(0, "v", {})
            op, data = ws.message()
            self.assertEqual(data.decode(), sent["text"])
            ws.send(1, b'{"cmd":0,"replyTo":"v","data":{}}')
            self.assertEqual(dev.wait_for_reply("v", timeout=10)["cmd"], 0)
            ws.close()
            # A client that does not trust the certificate fails its handshake.
            untrusted = ssl.create_default_context()
            with self.assertRaises(ssl.SSLError):
                untrusted.wrap_socket(socket.create_connection(("127.0.0.1", dev.port)),
                                      server_hostname="localhost")
            deadline = time.monotonic() + 10
            while dev.health()["tls_handshake_failures"] < 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(dev.health()["tls_handshake_failures"], 1)

    def test_demo_sends_its_commands_and_prints_the_answers(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(tmp, ignore_errors=True))
        port_file = os.path.join(tmp, "port")
        proc = subprocess.Popen(
            [sys.executable, devclient.SERVICE_SCRIPT, "--port", "0", "--port-file", port_file,
             "--token", "demo-tok", "--demo", "--demo-timeout", "30"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            port = int(f.read().split()[0])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", REGISTER, body=json.dumps({"data": {
            "hostname": "h", "entity": "", "tag": "stable", "version": "0.0.0.0",
            "platform": "windows"}}), headers={"secureauth-accessKey": "demo$$tok"})
        enrolled = json.loads(conn.getresponse().read())
        conn.request("GET", CONNECT, headers={"secureauth-accessKey": enrolled["access_key"]})
        answer = json.loads(conn.getresponse().read())
        conn.close()
        ws = WsClient(answer["url"] + enrolled["tenant"] + "/" + answer["token"])

        def command():
            _, data = ws.message()
            message = read_json(data)
            sig = message.pop("sig")
            self.assertTrue(verify(enrolled["signing_public_key"], signature_text(message),
                                   sig))
            return message

        self.assertEqual(command(), {"cmd": 0, "id": "demo-1", "data": {}})
        ws.send(1, b'{"cmd":0,"data":{"tag":"stable","version":"0.0.0.0"},"replyTo":"demo-1"}')
        query = command()
        self.assertEqual((query["cmd"], query["id"]), (5, "demo-2"))
        ws.send(1, b'{"cmd":5,"data":[{"name":"w"}],"replyTo":"demo-2"}')
        for action, msg_id in (("install", "demo-3"), ("uninstall", "demo-4")):
            listed = command()
            self.assertEqual((listed["cmd"], listed["id"]), (6, msg_id))
            [pkg] = listed["data"]["packages"]
            self.assertEqual(pkg["action"], action)
            ws.send(1, ('{"cmd":11,"data":{"package":"demo-hello","status":1,'
                        '"status_text":"%s"}}' % action).encode())
        out, _ = proc.communicate(timeout=20)
        ws.close()
        self.assertEqual(proc.returncode, 0, out)
        self.assertIn(b'Reply: {"cmd":0,"data":{"tag":"stable","version":"0.0.0.0"},'
                      b'"replyTo":"demo-1"}', out)
        self.assertIn(b'Reply: {"cmd":5,"data":[{"name":"w"}],"replyTo":"demo-2"}', out)
        self.assertEqual(out.count(b'Report: {"cmd":11,'), 2, out)

if __name__ == "__main__":
    unittest.main()
