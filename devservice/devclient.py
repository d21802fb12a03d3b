"""Test-side helper for the Stelvik development web service.

    with DevServiceProcess(tokens=["ab-cd"]) as dev:
        url = dev.url                      # "http://127.0.0.1:PORT/"
        dev.script("/agent/api/1.0/agent/connect", [{"status": 503}])
        ...start the agent with -service url -token ab-cd...
        conn = dev.wait_for_connection(timeout=30)
        dev.send_command(0, "q-1", {})
        reply = dev.wait_for_reply("q-1", timeout=30)

Control (attach to a service that is already running) offers the same calls.
Only 127.0.0.1 is ever contacted, and no proxy is used.
"""

import base64
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

SERVICE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "stelvik_devservice.py")


class ControlError(Exception):
    def __init__(self, status, body):
        super().__init__("control API answered %d: %s" % (status, body))
        self.status = status
        self.body = body


class Control:
    """Client of the /_dev/ control API on 127.0.0.1:control_port (plain HTTP)."""

    def __init__(self, control_port, service_url=None):
        self.control_port = control_port
        self.service_url = service_url

    # -- plumbing ------------------------------------------------------------

    def call(self, method, path, body=None, raw=None, timeout=60.0, query=None):
        """One control request; returns the decoded JSON answer."""
        if query:
            path += "?" + urllib.parse.urlencode(
                {k: v for k, v in query.items() if v is not None})
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=timeout)
        try:
            headers = {}
            data = raw
            if body is not None:
                data = json.dumps(body).encode("utf-8")
                headers["Content-Type"] = "application/json"
            conn.request(method, "/_dev" + path, body=data, headers=headers)
            resp = conn.getresponse()
            text = resp.read().decode("utf-8")
        finally:
            conn.close()
        if resp.status != 200:
            raise ControlError(resp.status, text)
        return json.loads(text)

    @staticmethod
    def _deadline_waits(timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            yield min(left, 20.0)

    # -- state ---------------------------------------------------------------

    def health(self):
        return self.call("GET", "/health")

    def reset(self, state=False):
        return self.call("POST", "/reset", {"state": state})

    def add_token(self, token, tenant=None, uses=None, expires_in=None):
        return self.call("POST", "/tokens", {"token": token, "tenant": tenant, "uses": uses,
                                             "expires_in": expires_in})

    def agents(self):
        return self.call("GET", "/agents")["agents"]

    def create_agent(self, tenant=None, username=None, hostname=None):
        """An enrolled agent without the enrolment exchange: the five members
        of an enrolment answer (id, username, tenant, access_key,
        signing_public_key)."""
        return self.call("POST", "/agents", {"tenant": tenant, "username": username,
                                             "hostname": hostname})

    def signing_key(self):
        return self.call("GET", "/signing-key")

    # -- files, packages, releases -------------------------------------------

    def add_file(self, name, data):
        return self.call("PUT", "/files/" + urllib.parse.quote(name, safe=""), raw=bytes(data))

    def add_package(self, package_id, key, data=None, path=None, platform="windows",
                    source=None, name=None):
        body = {"id": package_id, "key": key, "platform": platform, "source": source,
                "name": name}
        if data is not None:
            body["content_b64"] = base64.b64encode(bytes(data)).decode("ascii")
        if path is not None:
            body["path"] = path
        return self.call("POST", "/packages", body)

    def add_release(self, version, data=None, path=None, tag="stable", platform="windows",
                    sha512=None, source=None):
        body = {"version": version, "tag": tag, "platform": platform, "source": source}
        if sha512 is not None:
            body["sha512"] = sha512
        if data is not None:
            body["content_b64"] = base64.b64encode(bytes(data)).decode("ascii")
        if path is not None:
            body["path"] = path
        return self.call("POST", "/releases", body)

    # -- scripted answers and the request log ---------------------------------

    def script(self, path, answers, method=None, prefix=False, replace=False):
        """Queues answers for path; each is {"status", "headers", "body" |
        "json" | "body_b64", "delay", "drop", "pass", "count"}."""
        return self.call("POST", "/script", {"path": path, "answers": list(answers),
                                             "method": method, "prefix": prefix,
                                             "replace": replace})

    def clear_scripts(self):
        return self.call("DELETE", "/script")

    def requests(self, path=None, method=None, prefix=None, after=0):
        return self.call("GET", "/requests", query={
            "path": path, "method": method, "prefix": prefix, "after": after})["requests"]

    def clear_requests(self):
        return self.call("DELETE", "/requests")

    def last_request_seq(self):
        return self.call("GET", "/requests", query={"after": 1 << 62})["last_seq"]

    def wait_for_request(self, path=None, method=None, prefix=None, after=0, timeout=30.0,
                         answered=True):
        """First request after seq `after` matching the filters; with
        answered, waits until its answer status is recorded too."""
        for wait in self._deadline_waits(timeout):
            found = self.call("GET", "/requests", timeout=wait + 30, query={
                "path": path, "method": method, "prefix": prefix, "after": after,
                "wait": wait})["requests"]
            for r in found:
                if not answered or r["status"] is not None:
                    return r
            if found and answered:
                time.sleep(0.05)
        raise TimeoutError("no request %s %s within %g s" % (method or "", path or prefix, timeout))

    # -- command channel -----------------------------------------------------

    def set_behaviour(self, **kw):
        return self.call("POST", "/channel/behaviour", kw)

    def connections(self, after=0):
        return self.call("GET", "/channel/connections", query={"after": after})["connections"]

    def wait_for_connection(self, after=0, timeout=30.0, open_only=True):
        """First channel connection with id greater than `after`."""
        for wait in self._deadline_waits(timeout):
            found = self.call("GET", "/channel/connections", timeout=wait + 30, query={
                "after": after, "wait": wait, "open": "1" if open_only else None})["connections"]
            if found:
                return found[0]
        raise TimeoutError("no channel connection within %g s" % timeout)

    def wait_for_close(self, conn_id, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for c in self.connections(after=conn_id - 1):
                if c["id"] == conn_id and c["closed"] is not None:
                    return c
            time.sleep(0.05)
        raise TimeoutError("channel connection %d still open after %g s" % (conn_id, timeout))

    def messages(self, after=0, conn=None):
        return self.call("GET", "/channel/messages", query={"after": after, "conn": conn})

    def last_message_seq(self):
        return self.messages(after=1 << 62)["last_seq"]

    def wait_for_message(self, predicate=None, after=0, timeout=30.0, conn=None):
        """First agent message after seq `after` for which predicate(message,
        parsed JSON or None) is true."""
        for wait in self._deadline_waits(timeout):
            found = self.call("GET", "/channel/messages", timeout=wait + 30, query={
                "after": after, "wait": wait, "conn": conn})["messages"]
            for m in found:
                after = max(after, m["seq"])
                try:
                    value = json.loads(m["text"])
                except ValueError:
                    value = None
                if predicate is None or predicate(m, value):
                    return m, value
        raise TimeoutError("no matching channel message within %g s" % timeout)

    def wait_for_reply(self, reply_to, after=0, timeout=30.0):
        """The parsed agent message whose "replyTo" equals reply_to."""
        _, value = self.wait_for_message(
            lambda m, v: isinstance(v, dict) and v.get("replyTo") == reply_to,
            after=after, timeout=timeout)
        return value

    def send_command(self, cmd, msg_id, data, conn=None, extra=None, **options):
        """Sends a signed command {"cmd", "id", "data"} (plus extra members).
        options: variant, context, style (dict), transmit, template, sig_value,
        omit_sig, fragment_size, binary, ping_between."""
        message = {"cmd": cmd, "id": msg_id, "data": data}
        message.update(extra or {})
        return self.send_message(message, conn=conn, **options)

    def send_message(self, message, conn=None, **options):
        body = dict(options, message=message)
        if conn is not None:
            body["conn"] = conn
        return self.call("POST", "/channel/send", body)

    def send_burst(self, messages, conn=None):
        """Signs every message and sends them back to back in one write."""
        return self.call("POST", "/channel/burst", {"messages": messages, "conn": conn})

    def sign(self, message, **options):
        return self.call("POST", "/sign", dict(options, message=message))

    def send_raw(self, text=None, data=None, conn=None, fragment_size=None, binary=False):
        body = {"conn": conn, "fragment_size": fragment_size, "binary": binary}
        if data is not None:
            body["b64"] = base64.b64encode(bytes(data)).decode("ascii")
        else:
            body["text"] = text
        return self.call("POST", "/channel/raw", body)

    def ping(self, payload="", conn=None):
        return self.call("POST", "/channel/ping", {"payload": payload, "conn": conn})

    def close_channel(self, code=1000, reason="", abrupt=False, conn=None):
        return self.call("POST", "/channel/close", {"code": code, "reason": reason,
                                                    "abrupt": abrupt, "conn": conn})

    def canonical(self, text):
        return self.call("POST", "/canonical", {"text": text})

    def shutdown(self):
        return self.call("POST", "/shutdown", {})


class DevServiceProcess(Control):
    """Runs the service as a child process on an ephemeral port."""

    def __init__(self, tokens=(), tls_cert=None, tls_key=None, args=(), python=None,
                 startup_timeout=20.0):
        self.tokens = list(tokens)
        self.tls_cert = tls_cert
        self.tls_key = tls_key
        self.args = list(args)
        self.python = python or sys.executable or "/usr/bin/python3"
        self.startup_timeout = startup_timeout
        self.proc = None
        self.tmpdir = None
        self.port = None
        super().__init__(None)

    @property
    def url(self):
        return self.service_url

    @property
    def log_path(self):
        return os.path.join(self.tmpdir, "service.log")

    def start(self):
        self.tmpdir = tempfile.mkdtemp(prefix="stelvik-devservice-")
        port_file = os.path.join(self.tmpdir, "port")
        cmd = [self.python, SERVICE_SCRIPT, "--port", "0", "--port-file", port_file]
        for t in self.tokens:
            cmd += ["--token", t]
        if self.tls_cert:
            cmd += ["--tls-cert", self.tls_cert, "--tls-key", self.tls_key]
        cmd += self.args
        # Output goes to a file so a chatty service never blocks on a full pipe.
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)
        end = time.monotonic() + self.startup_timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("dev service exited with %d:\n%s" % (
                    self.proc.returncode, self.output()))
            try:
                with open(port_file) as f:
                    lines = f.read().split()
            except FileNotFoundError:
                lines = []
            if lines:
                self.port = int(lines[0])
                self.control_port = int(lines[1]) if len(lines) > 1 else self.port
                scheme = "https" if self.tls_cert else "http"
                self.service_url = "%s://127.0.0.1:%d/" % (scheme, self.port)
                try:
                    self.health()
                    return self
                except (OSError, ControlError):
                    pass
            time.sleep(0.05)
        self.stop()
        raise TimeoutError("dev service not ready within %g s" % self.startup_timeout)

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except (OSError, TypeError):
            return ""

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.shutdown()
            except (OSError, ControlError):
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
