"""Stelvik.exe -diagnostics FILE.zip: the support bundle of an installed
agent, with the agent's real access key, the sealing key, an enrolment
token and a pre-signed address planted in its logs, none of which may
reach the bundle in any form; and the refusal without administrator
rights."""

import base64
import io
import json
import os
import unittest
import zipfile

from harness import VERSION, AgentTestCase, win_path
from test_identity import system_key, unseal
from test_service import (INSTALL_DIR, DevServiceProcess, event_source, others_rights,
                          remove_service, service_log)

UNELEVATED = os.environ.get("STELVIK_UNELEVATED")
ENROLMENT_TOKEN = "enrol-7d3f9a21c4"
PRESIGNED = ("https://bucket.example/file.zip?X-Amz-Signature=5f1c0a9be3d2&"
             "token=c29tZS1zZWNyZXQ")
QUERY = PRESIGNED.split("?", 1)[1]


def forms(secret):
    """The forms that a log could hold a secret in."""
    raw = secret if isinstance(secret, bytes) else secret.encode()
    out = {
        "raw": raw,
        "base64": base64.b64encode(raw),
        "base64url": base64.urlsafe_b64encode(raw).rstrip(b"="),
        "hex": raw.hex().encode(),
        "HEX": raw.hex().upper().encode(),
    }
    if not isinstance(secret, bytes):
        out["json"] = json.dumps(secret)[1:-1].encode()
        out["utf-16le"] = secret.encode("utf-16-le")
    return out


class DiagnosticsTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        remove_service()
        self.addCleanup(remove_service)
        self.dev = DevServiceProcess(tokens=[ENROLMENT_TOKEN]).start()
        self.addCleanup(self.dev.stop)

    def read_bundle(self, path):
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            return {name: z.read(name) for name in z.namelist()}

    def test_bundle_of_an_installed_agent_holds_no_secret(self):
        a = self.agent()
        run = a.run("-install", "-service", self.dev.url, "-token", ENROLMENT_TOKEN,
                    timeout=120)
        self.assertEqual(run.code, 0, run.err + service_log())
        # The service has renewed its key and logged a few lines.
        try:
            self.dev.wait_for_connection(timeout=60)
        except TimeoutError:
            self.fail(f"no channel from the service within 60 s; service log:\n{service_log()}")
        key = json.loads(unseal(INSTALL_DIR / "agent.json"))["access_key"]
        secrets = {"access key": forms(key), "sealing key": forms(system_key()),
                   "enrolment token": {"raw": ENROLMENT_TOKEN.encode()},
                   "query": {"raw": QUERY.encode()}}
        planted = "".join(
            f"2026/12/17 10:00:0{i} [INFO] planted {name}: <{form.decode('latin-1')}>\r\n"
            for i, (name, form) in enumerate(
                list(forms(key).items()) + [("sealing", system_key().hex().encode())]))
        planted += (f"2026/12/17 10:00:10 [INFO] Downloading {PRESIGNED}\r\n"
                    f'2026/12/17 10:00:11 [INFO] Get "{PRESIGNED}": EOF\r\n'
                    f"2026/12/17 10:00:12 [INFO] ran Stelvik.exe -install -token "
                    f"{ENROLMENT_TOKEN}\r\n")
        log_dir = INSTALL_DIR / "log"
        (log_dir / "log.4.txt").write_bytes(planted.encode("latin-1"))
        # A link in the log folder is never followed (Wine follows its
        # host's symbolic links, and reports file links as files).
        outside = self.root / "outside.txt"
        outside.write_text("outside the install folder\r\n")
        (log_dir / "log.5.txt").symlink_to(outside)

        out = self.root / "bundle" / "support.zip"
        out.parent.mkdir()
        run = a.run("-diagnostics", win_path(out), timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn(f"[INFO] Support bundle written to {win_path(out)}", run.err)
        # Written beside and moved into place: nothing else is left, and no
        # log in the temporary folder.
        self.assertEqual([p.name for p in out.parent.iterdir()], ["support.zip"])
        self.assertFalse(a.data_dir.exists())

        files = self.read_bundle(out)
        logs = {f"log/{p.name}" for p in log_dir.iterdir() if not p.is_symlink()}
        self.assertIn("log/log.4.txt", logs)
        self.assertEqual(set(files), {
            "status.json", "service/sc-qc.txt", "service/sc-qfailure.txt",
            "service/registry.txt",
            "service/event-source.txt", "proxy.txt", "executables.txt", "listing.txt",
            "collect.txt"} | logs)

        for name, data in files.items():
            for what, by_form in secrets.items():
                for form, text in by_form.items():
                    self.assertNotIn(text, data, f"{what} ({form}) in {name}")

        text = {name: data.decode("utf-8", "replace") for name, data in files.items()}
        json.loads(text["status.json"])
        self.assertNotIn(b"outside the install folder", b"".join(files.values()))
        self.assertRegex(text["collect.txt"],
                         r"^C:\\Program Files\\Halvane\\log\\log.5.txt: open .*: landed on "
                         r".*outside.txt, through a link that was followed; left as it is\r\n$")
        bundled = files["log/log.4.txt"]
        # Six forms of the key, the sealing key, two addresses and a token;
        # the key in UTF-16LE is redacted in UTF-16LE.
        self.assertEqual(bundled.count(b"[REDACTED]"), 10, bundled)
        self.assertEqual(bundled.count("[REDACTED]".encode("utf-16-le")), 1, bundled)
        self.assertIn(b"https://bucket.example/file.zip?[REDACTED]", bundled)
        # The rest of the logs as they are, apart from what was redacted.
        self.assertEqual(files["log/log.txt"][:200], (log_dir / "log.txt").read_bytes()[:200])
        self.assertIn(f"Service started at version {VERSION}", text["log/log.txt"])
        # Wine 8's sc has neither qc nor qfailure: it ends with 1 and says
        # nothing; Windows prints the registration.
        for name in ("service/sc-qc.txt", "service/sc-qfailure.txt"):
            self.assertTrue("Stelvik" in text[name] or
                            text[name] == "\r\n(sc.exe: exit status 1)\r\n", text[name])
        self.assertRegex(text["service/registry.txt"],
                         r'ImagePath\s+REG_(EXPAND_)?SZ\s+"C:\\Program Files\\Halvane\\Stelvikd.exe"')
        self.assertIsNotNone(event_source())
        for value in ("EventMessageFile", "TypesSupported"):
            self.assertIn(value, text["service/event-source.txt"])
        self.assertEqual(text["executables.txt"].count(f"version: {VERSION}"), 2,
                         text["executables.txt"])
        self.assertEqual(text["executables.txt"].count("signature: "), 2)
        listing = {line.split("\t")[3]: line.split("\t")[1:3]
                   for line in text["listing.txt"].splitlines()[1:]}
        self.assertEqual(listing["Stelvikd.exe"],
                         [str((INSTALL_DIR / "Stelvikd.exe").stat().st_size), "file"])
        self.assertEqual(listing["log"][1], "folder")
        self.assertEqual(listing[r"log\log.4.txt"][1], "file")
        self.assertIn("agent.json", listing)
        self.assertTrue(text["proxy.txt"] == "direct (no proxy)\r\n" or
                        text["proxy.txt"].startswith("proxy: "), text["proxy.txt"])

    def test_a_file_already_at_the_target_lends_the_bundle_no_access(self):
        """A file that someone made at the target path, readable by everyone,
        is replaced by the bundle with its own private list, not its list."""
        a = self.agent()
        out = self.root / "bundle" / "support.zip"
        out.parent.mkdir()
        out.write_bytes(b"made by another account")
        # Wine projects the access list onto the Unix mode: Everyone may read.
        os.chmod(out, 0o666)
        self.assertNotEqual(others_rights(out), [])
        run = a.run("-diagnostics", win_path(out), timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("status.json", self.read_bundle(out))
        self.assertEqual(others_rights(out), [])
        self.assertEqual([p.name for p in out.parent.iterdir()], ["support.zip"])

    @unittest.skipUnless(UNELEVATED, "STELVIK_UNELEVATED is not set")
    def test_without_administrator_rights_refused(self):
        a = self.agent()
        out = self.root / "bundle" / "support.zip"
        out.parent.mkdir()
        run = a.run(win_path(a.exe), "-diagnostics", win_path(out),
                    program=win_path(UNELEVATED), timeout=120)
        self.assertEqual(run.code, 120, run.err)
        self.assertIn("[ERROR] Failed to write the support bundle: administrator rights "
                      "needed: the process token is not an elevated member of "
                      "Administrators (S-1-5-32-544)", run.err)
        self.assertEqual(list(out.parent.iterdir()), [])
        self.assertFalse(a.data_dir.exists())


if __name__ == "__main__":
    unittest.main()
