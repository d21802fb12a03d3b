"""The updater role end to end under Wine against the development web
service: Stelvik-update.exe beside Stelvik.exe (this build's version A)
asks for the newest release, fetches, verifies and unpacks it, checks the
new Stelvik.exe's version and, installed, swaps the service executable and
drives the service through sc. The release is the agent built with the next
version (release/Stelvik.exe) in a ZIP with one more file."""

import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import (EXE, PREFIX, VERSION, WINE, AgentTestCase, DevServiceProcess, win_path,
                     zip_bytes)
from test_http import probe
from test_identity import config_text, seal
from test_signing import OSSLSIGNCODE, CodeSigningRoot, flip_code_byte, sign

RELEASE_EXE = Path(os.environ.get("STELVIK_RELEASE_EXE", ""))
RELEASE_VERSION = os.environ.get("STELVIK_RELEASE_VERSION", "")
UPDATE_CHECK = "/agent/api/1.0/agent/update"
RELEASE_LOCATION = "/agent/api/1.0/agent/update/windows/stable/"
SERVICE = "Stelvik"


def sha512(data):
    return hashlib.sha512(data).hexdigest()


def sc(*args):
    """Wine's sc.exe in the test prefix."""
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    return subprocess.run([WINE, "sc", *args], capture_output=True, env=env, timeout=120)


def snapshot(folder):
    """Every file under `folder` but the log folder, with its digest."""
    return {str(p.relative_to(folder)): sha512(p.read_bytes())
            for p in sorted(folder.rglob("*")) if p.is_file() and p.relative_to(folder).parts[0] != "log"}


class UpdaterCase(AgentTestCase):
    """A development service with an enrolled agent for the class, and
    folders that hold an updater beside this build's Stelvik.exe."""

    @classmethod
    def setUpClass(cls):
        cls.dev = DevServiceProcess().start()
        cls.creds = cls.dev.create_agent()
        cls.release_exe = RELEASE_EXE.read_bytes()
        cls.release = zip_bytes([("Stelvik.exe", cls.release_exe),
                                 ("notes/release.txt", b"release notes\n")])

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()

    def setUp(self):
        super().setUp()
        self.dev.call("DELETE", "/releases")
        self.dev.clear_scripts()
        self.dev.clear_requests()

    def updater(self, installed=False, creds=None):
        """A folder with Stelvik-update.exe and Stelvik.exe of this build and
        an enrolled configuration (the class's agent unless `creds` is
        given); installed, Stelvikd.exe too."""
        f = self.agent(name="Stelvik-update.exe", installed=installed)
        shutil.copy(EXE, f.dir / "Stelvik.exe")
        data = f.dir if installed else f.data_dir
        data.mkdir(parents=True, exist_ok=True)
        values = dict(creds or self.creds, service_url=self.dev.url, tag="stable")
        seal(data / "agent.json", config_text(values))
        return f

    def publish(self, version=None, data=None, **kw):
        self.dev.add_release(version or RELEASE_VERSION,
                             data=self.release if data is None else data, **kw)

    def run_updater(self, f):
        run = f.run(timeout=180)
        # What the updater leaves in the temporary folders: never an archive,
        # and nothing at all in the system's.
        left = [p.name for p in f.temp_files.glob("hs-update-*")]
        self.assertEqual(left, [], run.err)
        self.assertEqual([p.name for p in f.temp.iterdir() if p.name != "Halvane-Stelvik"],
                         [], run.err)
        return run

    def assertLinesInOrder(self, text, lines):
        at = 0
        for line in lines:
            found = text.find(line, at)
            self.assertGreaterEqual(found, 0, "%r not after position %d in:\n%s" % (line, at, text))
            at = found + len(line)


@unittest.skipUnless(RELEASE_VERSION and RELEASE_EXE.is_file(), "no release executable")
class UpdateTest(UpdaterCase):
    def test_release_is_fetched_verified_unpacked_and_checked(self):
        f = self.updater()
        self.publish("0.0.0.0-old", data=b"never fetched")
        self.publish()
        run = self.run_updater(f)
        self.assertEqual(run.code, 0, run.err)
        self.assertLinesInOrder(run.err, [
            "[INFO] Update available: current version is %s, latest version is %s\n"
            % (VERSION, RELEASE_VERSION),
            "[INFO] Update available: latest version is %s\n" % RELEASE_VERSION,
            "[INFO] Downloading update from %sfiles/" % self.dev.url,
            "[INFO] Saving update to temporary file...\n",
            "[INFO] Extracting update...\n",
            "[INFO] Update downloaded to %s\\hs-update-" % win_path(f.temp_files),
            "[INFO] Hash verified successfully, proceeding with extraction...\n",
            "[INFO] Opening zip file...\n",
            "[INFO] Extracting files...\n",
            "[INFO] Update downloaded and extracted successfully\n",
            # This build is not signed: any release passes on its digest.
            "[WARN] The running agent is not signed: releases are checked by their "
            "digest alone\n",
            "[INFO] Updated binary version verified: %s\n" % RELEASE_VERSION,
            "[INFO] Update successful\n",
        ])
        self.assertEqual(run.err.count("releases are checked by their digest alone"), 1)
        self.assertRegex(run.err, r"Update downloaded to .*\\hs-update-\d+\.zip\n")
        self.assertNotIn("Daemon", run.err)
        self.assertNotIn("[ERROR]", run.err)
        self.assertNotIn("Release signature verified", run.err)

        # The release is unpacked over the folder; nothing else changed.
        self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), self.release_exe)
        self.assertEqual((f.dir / "notes" / "release.txt").read_bytes(), b"release notes\n")
        self.assertEqual((f.dir / "Stelvik-update.exe").read_bytes(), EXE.read_bytes())
        self.assertFalse((f.dir / "Stelvikd.exe").exists())
        self.assertEqual(f.run("-v", program=win_path(f.dir / "Stelvik.exe")).stdout,
                         RELEASE_VERSION.encode() + b"\n")

        # The check carries tag and platform as a GET body; both requests
        # carry the access key; the archive is fetched without it.
        checks = self.dev.requests(path=UPDATE_CHECK)
        self.assertEqual(len(checks), 1)
        self.assertEqual(checks[0]["method"], "GET")
        self.assertEqual(checks[0]["body"], '{"data":{"platform":"windows","tag":"stable"}}')
        located = self.dev.requests(prefix=RELEASE_LOCATION)
        self.assertEqual([(r["method"], r["path"]) for r in located],
                         [("GET", RELEASE_LOCATION + RELEASE_VERSION)])
        for r in checks + located:
            keys = [v for k, v in r["headers"] if k.lower() == "secureauth-accesskey"]
            self.assertEqual(keys, [self.creds["access_key"]])
        for r in self.dev.requests(prefix="/files/"):
            self.assertNotIn("secureauth-accesskey", [k.lower() for k, _ in r["headers"]])

    def test_failures_end_with_150_and_leave_the_folder_as_it_was(self):
        with socket.create_server(("127.0.0.1", 0)) as s:
            closed = s.getsockname()[1]
        wrong = "0" * 128
        digest = sha512(self.release)
        location = RELEASE_LOCATION + RELEASE_VERSION
        cases = [
            ("digest mismatch", lambda: self.publish(sha512=wrong),
             "hash mismatch: expected %s, got %s\n" % (wrong, digest)),
            ("upper-case digest", lambda: self.publish(sha512=digest.upper()),
             "hash mismatch: expected %s, got %s\n" % (digest.upper(), digest)),
            ("unreachable release", lambda: self.publish(
                source="http://127.0.0.1:%d/release.zip" % closed),
             "failed to download update: "),
            ("archive missing", lambda: self.publish(source=self.dev.url + "files/none.zip"),
             "failed to download update: received status code 404\n"),
            ("location refused", lambda: (self.publish(), self.dev.script(
                location, [{"status": 404, "json": {"message": "gone"}}])),
             "failed to updates: request failed with status code 404\n"),
            ("location without source", lambda: (self.publish(), self.dev.script(
                location, [{"status": 200, "json": {"src": "x"}}])),
             "invalid response format: missing 'source' key\n"),
            ("numeric source", lambda: (self.publish(), self.dev.script(
                location, [{"status": 200, "json": {"source": 7}}])),
             "invalid response format: missing 'source' key\n"),
            ("check answered 201", lambda: self.dev.script(
                UPDATE_CHECK, [{"status": 201, "json": {"message": "later"}}]),
             "failed to get current version: update check failed with status code 201: later\n"),
            ("versions a list", lambda: self.dev.script(
                UPDATE_CHECK, [{"status": 200, "json": {"versions": [RELEASE_VERSION]}}]),
             "failed to get current version: invalid response format: missing 'versions' key\n"),
            ("digest not text", lambda: self.dev.script(
                UPDATE_CHECK, [{"status": 200, "json": {"versions": {RELEASE_VERSION: 5}}}]),
             "failed to get current version: "),
            ("nothing published", lambda: None,
             "failed to updates: request failed with status code 404\n"),
            ("not an archive", lambda: self.publish(data=b"not a zip archive"),
             "failed to open zip file: "),
            ("entry climbing out", lambda: self.publish(data=zip_bytes(
                [("notes/ok.txt", b"x"), ("../escaped.txt", b"x")])),
             "failed to extract file: "),
        ]
        for name, arrange, error in cases:
            with self.subTest(name):
                self.setUp()
                f = self.updater()
                arrange()
                before = snapshot(f.dir)
                run = self.run_updater(f)
                self.assertEqual(run.code, 150, run.err)
                self.assertIn("[ERROR] Update failed: " + error, run.err)
                self.assertNotIn("Update successful", run.err)
                if name != "entry climbing out":
                    self.assertEqual(snapshot(f.dir), before, run.err)
                self.assertFalse((f.dir.parent / "escaped.txt").exists())
                self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), EXE.read_bytes())

    def test_release_whose_executable_does_not_run_is_never_applied(self):
        f = self.updater()
        self.publish(data=zip_bytes([("Stelvik.exe", b"MZ not a program")]))
        before = snapshot(f.dir)
        run = self.run_updater(f)
        self.assertEqual(run.code, 150, run.err)
        self.assertIn("[ERROR] Update failed: failed to execute updated binary for version check: ",
                      run.err)
        self.assertEqual(snapshot(f.dir), before)
        self.assertFalse((f.dir / "update-staging").exists())

    def test_version_mismatch_restores_the_previous_executable(self):
        f = self.updater()
        self.publish("9" + RELEASE_VERSION)
        run = self.run_updater(f)
        self.assertEqual(run.code, 150, run.err)
        self.assertIn("[ERROR] Updated binary version mismatch: expected 9%s, got " % RELEASE_VERSION,
                      run.err)
        self.assertIn(". Restoring previous binary.", run.err)
        self.assertRegex(run.err, r"\[ERROR\] Update failed: updated binary version mismatch: "
                         r"expected 9%s, got [^\n]*(\n[^\n]*)*%s\n\. Previous binary restored\n"
                         % (re.escape(RELEASE_VERSION), re.escape(RELEASE_VERSION)))
        # Nothing of a release that fails its check is applied.
        self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), EXE.read_bytes())
        self.assertFalse((f.dir / "notes").exists())

    def test_release_cannot_replace_the_files_the_agent_keeps(self):
        # A read-only file of the release's in the folder is replaced too.
        f = self.updater()
        notes = f.dir / "notes"
        notes.mkdir()
        (notes / "release.txt").write_bytes(b"old notes\n")
        os.chmod(notes / "release.txt", 0o444)
        config = (f.data_dir / "agent.json").read_bytes()
        (f.dir / "agent.json").write_bytes(b"local")
        self.publish(data=zip_bytes([
            ("Stelvik.exe", self.release_exe), ("notes/release.txt", b"release notes\n"),
            ("agent.json", b"forged"), ("stelvikd.exe", b"forged"),
            ("Stelvik-update.exe", b"forged")]))
        run = self.run_updater(f)
        self.assertEqual(run.code, 0, run.err)
        for name in ("agent.json", "stelvikd.exe", "Stelvik-update.exe"):
            self.assertIn("[WARN] Release file %s is not applied: the agent keeps its own" % name,
                          run.err)
        self.assertEqual((f.dir / "agent.json").read_bytes(), b"local")
        self.assertEqual((f.data_dir / "agent.json").read_bytes(), config)
        self.assertEqual((f.dir / "Stelvik-update.exe").read_bytes(), EXE.read_bytes())
        self.assertFalse((f.dir / "Stelvikd.exe").exists())
        self.assertEqual((notes / "release.txt").read_bytes(), b"release notes\n")
        self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), self.release_exe)

    def test_installed_updater_without_the_service_fails_before_anything(self):
        sc("delete", SERVICE)
        f = self.updater(installed=True)
        self.publish()
        before = snapshot(f.dir)
        run = self.run_updater(f)
        self.assertEqual(run.code, 150, run.err)
        self.assertIn("[ERROR] Update failed: failed to stop daemon: failed to query daemon "
                      "status: exit status ", run.err)
        self.assertNotIn("start daemon", run.err)
        self.assertEqual(self.dev.requests(path=UPDATE_CHECK), [])
        self.assertEqual(snapshot(f.dir), before)

    def test_service_run_by_hand_ends_with_153_when_the_updater_copy_cannot_be_written(self):
        # The service executable from a console runs the same worker: a
        # release is published, and a folder holds the updater copy's name
        # (modified long ago, so the check is not skipped).
        # An agent of its own: the service renews its access key.
        f = self.updater(installed=True, creds=self.dev.create_agent())
        copy = f.dir / "Stelvik-update.exe"
        copy.unlink()
        copy.mkdir()
        old = time.time() - 13 * 3600
        os.utime(copy, (old, old))
        self.publish()
        run = f.run(program=win_path(f.dir / "Stelvikd.exe"), timeout=120)
        self.assertEqual(run.code, 153, run.err)
        log = (f.dir / "log" / "log.txt").read_text("utf-8", "replace")
        self.assertIn("[ERROR] Failed to create updater file: ", log)
        self.assertTrue(copy.is_dir())


# The publisher of this build's signed copies, and another under the same
# root.
PUBLISHER = "/CN=Stelvik Test Publisher/O=Halvane"
OTHER_PUBLISHER = "/CN=Stelvik Test Other/O=Halvane"
SIGNATURE_REFUSED = "[ERROR] Update failed: release signature check failed: "


@unittest.skipUnless(RELEASE_VERSION and RELEASE_EXE.is_file(), "no release executable")
@unittest.skipUnless(OSSLSIGNCODE and shutil.which("openssl"), "no osslsigncode or openssl")
class ReleaseSignatureTest(UpdaterCase):
    """Releases judged by their Authenticode signer: a signed agent takes only
    releases of its own publisher, under a root that the machine trusts."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = tempfile.TemporaryDirectory(prefix="stelvik-certs-")
        folder = Path(cls.certs.name)
        trusted = CodeSigningRoot(folder, "trusted")
        cls.addClassCleanup(cls.certs.cleanup)
        code, out = probe("trust-ca", "add", win_path(trusted.der))
        assert code == 0, out
        cls.addClassCleanup(probe, "trust-ca", "remove", win_path(trusted.der))
        cls.publisher = trusted.signer("publisher", PUBLISHER)
        cls.other = trusted.signer("other", OTHER_PUBLISHER)
        # The same subject under a root the machine does not trust.
        cls.stranger = CodeSigningRoot(folder, "untrusted").signer("stranger", PUBLISHER)

        def signed(exe, signer, name):
            path = folder / name
            shutil.copy(exe, path)
            sign(path, signer)
            return path

        # A certificate of the publisher's that has expired since it signed.
        expired = trusted.signer("expired", PUBLISHER, days=-1)
        cls.agents = {"signed": signed(EXE, cls.publisher, "agent.exe"),
                      "expired": signed(EXE, expired, "expired-agent.exe")}
        same = signed(RELEASE_EXE, cls.publisher, "same.exe")
        changed = folder / "changed.exe"
        shutil.copy(same, changed)
        flip_code_byte(changed)
        cls.releases = {
            "same publisher": same,
            "unsigned": RELEASE_EXE,
            "other publisher": signed(RELEASE_EXE, cls.other, "other.exe"),
            "changed after signing": changed,
            "untrusted root": signed(RELEASE_EXE, cls.stranger, "stranger.exe"),
            "expired": signed(RELEASE_EXE, expired, "expired.exe"),
        }

    def test_signed_agent_takes_only_releases_of_its_own_publisher(self):
        subject = "CN=Stelvik Test Publisher, O=Halvane"
        # (agent's certificate, release, refusal or None)
        cases = [
            ("signed", "same publisher", None),
            ("signed", "unsigned", 'the release is not signed (the running agent is signed by '
             '"%s")' % subject),
            ("signed", "other publisher", 'the release is signed by another publisher: '
             '"CN=Stelvik Test Other, O=Halvane", not "%s"' % subject),
            ("signed", "changed after signing", "the release's signature is not valid: its "
             "digest does not match the file: the file was changed after it was signed"),
            ("signed", "untrusted root", "the release's signature is not valid: its certificate "
             "chain ends in a root that this machine does not trust"),
            ("signed", "expired", "the release's signature is not valid: a certificate of its "
             "chain is not valid at this time"),
            # The running agent still names its publisher once its own
            # certificate has expired: a renewed certificate takes over.
            ("expired", "same publisher", None),
        ]
        for agent, name, refusal in cases:
            with self.subTest(agent=agent, release=name):
                self.setUp()
                f = self.updater()
                shutil.copy(self.agents[agent], f.exe)
                release = self.releases[name].read_bytes()
                self.publish(data=zip_bytes([("Stelvik.exe", release),
                                             ("notes/release.txt", b"notes\n")]))
                before = snapshot(f.dir)
                run = self.run_updater(f)
                self.assertNotIn("digest alone", run.err)
                if refusal is None:
                    self.assertEqual(run.code, 0, run.err)
                    self.assertIn('[INFO] Release signature verified: signed by "%s"\n'
                                  % subject, run.err)
                    self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), release)
                    continue
                self.assertEqual(run.code, 150, run.err)
                self.assertIn(SIGNATURE_REFUSED + refusal, run.err)
                # Refused before the release ran at all, even for its version.
                self.assertNotIn("Updated binary version", run.err)
                self.assertEqual(snapshot(f.dir), before, run.err)
                self.assertFalse((f.dir / "update-staging").exists())


if __name__ == "__main__":
    unittest.main()
