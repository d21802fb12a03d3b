"""Enrolment, the sealed configuration and access-key rotation, end to end
against the development web service."""

import hashlib
import json
import os
import random
import socket
import sys
import time
import unittest
from pathlib import Path

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from harness import SOURCE, VERSION, AgentTestCase, machine_guid

sys.path.insert(0, str(SOURCE / "devservice"))
from devclient import DevServiceProcess  # noqa: E402

REGISTER = "/agent/api/1.0/agent/register"
TOKENS = "/auth/api/1.0/user/me/tokens"
TOKEN = "/auth/api/1.0/user/me/token"
FIELDS = ["id", "username", "service_url", "tenant", "access_key", "signing_public_key", "tag"]


def header(request, name):
    for k, v in request["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def config_text(values):
    """The plaintext layout of agent.json, written independently."""
    def text(v):
        s = json.dumps(v, ensure_ascii=False)
        for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                        ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
            s = s.replace(ch, esc)
        return s
    return "{\n" + ",\n".join(f'  "{k}": {text(values[k])}' for k in FIELDS) + "\n}"


def system_key(guid=None):
    return hashlib.sha256((guid or machine_guid()).encode()).digest()


def unseal(path, guid=None):
    data = Path(path).read_bytes()
    return AESGCM(system_key(guid)).decrypt(data[:12], data[12:], None).decode()


def seal(path, text, guid=None):
    nonce = os.urandom(12)
    Path(path).write_bytes(nonce + AESGCM(system_key(guid)).encrypt(nonce, text.encode(), None))


class IdentityTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.dev = DevServiceProcess(tokens=["ab-cd"]).start()
        self.addCleanup(self.dev.stop)

    def run_until_rotated(self, agent, *args, expect="Access key rotated successfully"):
        """Runs the agent until it reports the end of rotation, then ends it."""
        agent.start(*args)
        agent.wait_for_stderr(expect)
        return agent.stop()

    def test_first_run_enrols_and_a_later_run_rotates(self):
        a = self.agent()
        run = self.run_until_rotated(a, "-service", self.dev.url, "-token", "ab-cd")
        self.assertNotIn("[ERROR]", run.stderr.decode())

        reqs = self.dev.requests()
        self.assertEqual([(r["method"], r["path"]) for r in reqs[:3]],
                         [("GET", REGISTER), ("GET", TOKENS), ("PUT", TOKEN)])
        enrol = reqs[0]
        self.assertEqual(header(enrol, "secureauth-accesskey"), "ab$$cd")
        self.assertEqual(header(enrol, "content-type"), "application/json")
        host = socket.gethostname()
        short, _, domain = host.partition(".")
        self.assertEqual(enrol["body"], json.dumps({"data": {
            "entity": domain, "hostname": short, "platform": "windows", "tag": "stable",
            "version": VERSION}}, separators=(",", ":"), sort_keys=True))
        self.assertIsNone(header(reqs[1], "content-type"))

        # The stored identity: sealed under the machine's key, exact layout.
        agent_json = a.data_dir / "agent.json"
        text = unseal(agent_json)
        stored = json.loads(text)
        self.assertEqual(text, config_text(stored))
        self.assertEqual(agent_json.stat().st_size, len(text.encode()) + 28)
        enrolled = self.dev.agents()[-1]
        for k in ("id", "username", "tenant"):
            self.assertEqual(stored[k], enrolled[k], k)
        self.assertEqual(stored["signing_public_key"], self.dev.signing_key()["pem"])
        self.assertEqual((stored["service_url"], stored["tag"]), (self.dev.url, "stable"))

        put = reqs[2]
        expiry = json.loads(put["body"])["data"]["expiry"]
        self.assertIsInstance(expiry, int)
        self.assertAlmostEqual(expiry, time.time() + 5184000, delta=120)
        self.assertIn('"name":' + json.dumps(stored["username"]), put["body"])
        deletes = [r for r in reqs if r["method"] == "DELETE"]
        self.assertTrue(deletes)
        for d in deletes:
            self.assertEqual(header(d, "secureauth-accesskey"), stored["access_key"])

        # A second start does not enrol again, and rotates with the stored key.
        self.dev.clear_requests()
        self.run_until_rotated(a)
        reqs = self.dev.requests()
        self.assertNotIn(REGISTER, [r["path"] for r in reqs])
        self.assertEqual(header(reqs[0], "secureauth-accesskey"), stored["access_key"])
        newer = json.loads(unseal(agent_json))
        self.assertNotEqual(newer["access_key"], stored["access_key"])
        self.assertEqual({header(r, "secureauth-accesskey") for r in reqs if r["method"] == "DELETE"},
                         {newer["access_key"]})

    def test_a_failed_deletion_is_logged_and_rotation_goes_on(self):
        a = self.agent()
        self.dev.script(TOKEN, [{"status": 404, "json": {"message": "gone"}}], method="DELETE")
        run = self.run_until_rotated(a, "-s", self.dev.url, "-t", "ab-cd")
        self.assertRegex(run.stderr.decode(),
                         r"\[WARN\] failed to delete token \S+: request failed with status code 404\n")

    def test_four_server_errors_give_four_requests_then_fail(self):
        self.dev.script(REGISTER, [{"status": 503}] * 4)
        a = self.agent()
        start = time.monotonic()
        run = a.run("-s", self.dev.url, "-t", "ab-cd")
        elapsed = time.monotonic() - start
        self.assertEqual(run.code, 500)
        self.assertIn("[ERROR] Failed to register: failed to register: "
                      "maximum retry attempts exceeded\n", run.err)
        self.assertEqual(len(self.dev.requests(path=REGISTER)), 4)
        self.assertGreaterEqual(elapsed, 7.5)
        self.assertFalse((a.data_dir / "agent.json").exists())

    def test_rate_limit_waits_for_retry_after(self):
        self.dev.script(REGISTER, [{"status": 429, "headers": {"Retry-After": "3"}, "json": {}}])
        self.run_until_rotated(self.agent(), "-s", self.dev.url, "-t", "ab-cd")
        first, second = self.dev.requests(path=REGISTER)[:2]
        self.assertGreaterEqual(second["time"] - first["time"], 2.8)

    def test_refused_enrolment_exits_500_and_stores_nothing(self):
        a = self.agent()
        run = a.run("-s", self.dev.url, "-t", "wrong-token")
        self.assertEqual(run.code, 500)
        self.assertIn("[ERROR] Failed to register: failed to register: request failed with "
                      "status code 401\n", run.err)
        self.assertFalse((a.data_dir / "agent.json").exists())

    def test_configuration_sealed_elsewhere_fails_to_open(self):
        a = self.agent()
        a.data_dir.mkdir(parents=True)
        agent = self.dev.create_agent()
        values = dict(agent, service_url=self.dev.url, tag="stable")
        seal(a.data_dir / "agent.json", config_text(values), guid="another-machine")
        run = a.run(timeout=60)
        self.assertIn("[ERROR] Failed to rotate access key: failed to load config: "
                      "cipher: message authentication failed\n", run.err)
        self.assertNotEqual(run.code, 0)

    def test_configuration_sealed_by_another_writer_loads(self):
        a = self.agent()
        a.data_dir.mkdir(parents=True)
        agent = self.dev.create_agent()
        values = dict(agent, service_url=self.dev.url, tag="stable")
        seal(a.data_dir / "agent.json", config_text(values))
        self.run_until_rotated(a)
        self.assertEqual(json.loads(unseal(a.data_dir / "agent.json"))["id"], agent["id"])

    def test_killed_during_rotation_leaves_a_configuration_that_loads(self):
        a = self.agent()
        self.run_until_rotated(a, "-s", self.dev.url, "-t", "ab-cd")
        agent_json = a.data_dir / "agent.json"
        rng = random.Random(7)
        for _ in range(8):
            a.start()
            time.sleep(rng.uniform(0.2, 1.2))
            a.stop()
            stored = json.loads(unseal(agent_json))  # must always open
            self.assertTrue(stored["access_key"])
            # A kill mid-write leaves at most the one side file of that write.
            side = [p.name for p in a.data_dir.iterdir() if p.name.endswith(".tmp")]
            self.assertLessEqual(len(side), 1, side)
        self.run_until_rotated(a)
        # The next write removes what an earlier one left.
        self.assertEqual([p.name for p in a.data_dir.iterdir() if p.name.endswith(".tmp")], [])


if __name__ == "__main__":
    unittest.main()
