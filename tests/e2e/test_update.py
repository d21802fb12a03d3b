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

from harness import (EXE, LAUNCHER, PREFIX, VERSION, WINE, AgentTestCase, DevServiceProcess,
                     win_path, zip_bytes)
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


def cmd(f, *args):
    """Wine's cmd.exe run with `args` through the agent folder's launcher."""
    return f.run("/c", *args, program="C:\\windows\\system32\\cmd.exe")


def short_name(f, path):
    """The short (8.3) name that the prefix gives the file at `path`, as
    cmd's `dir /x` lists it beside the long name."""
    run = cmd(f, "dir", "/x", win_path(path.parent))
    for line in run.out.splitlines():
        fields = line.split()
        if len(fields) == 6 and fields[5] == path.name:
            return fields[4]
    raise AssertionError("no short name of %s in:\n%s%s" % (path, run.out, run.err))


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

    def test_release_cannot_reach_the_kept_files_by_another_name(self):
        # Names resolve on disk: the short (8.3) name that Wine, like
        # Windows, gives a long name reaches the same file; a name with a
        # trailing dot or space would too, once Windows drops it.
        f = self.updater()
        (f.dir / "agent.json").write_bytes(b"local")
        kept = {"agent.json": b"local", "Stelvik-update.exe": EXE.read_bytes()}
        short = {name: short_name(f, f.dir / name) for name in kept}
        for name, alias in short.items():
            # A real alias: another spelling that opens the kept file.
            self.assertNotEqual(alias.lower(), name.lower())
            # (cmd's type passes text: the first bytes tell the files apart.)
            self.assertEqual(cmd(f, "type", win_path(f.dir) + "\\" + alias).stdout[:2],
                             kept[name][:2])
        cases = [
            ("short name of agent.json", short["agent.json"], 0),
            ("short name of the updater copy", short["Stelvik-update.exe"], 0),
            ("trailing dot", "agent.json.", 150),
            ("trailing space", "Stelvik-update.exe ", 150),
            ("trailing dots and spaces", "AGENT.JSON. .", 150),
        ]
        for name, entry, code in cases:
            with self.subTest(name):
                self.setUp()
                self.publish(data=zip_bytes([("Stelvik.exe", self.release_exe),
                                             (entry, b"forged")]))
                listing = sorted(os.listdir(f.dir))
                run = self.run_updater(f)
                self.assertEqual(run.code, code, run.err)
                if code == 0:
                    self.assertIn("[WARN] Release file %s is not applied: the agent keeps its own\n"
                                  % entry, run.err)
                    self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), self.release_exe)
                else:
                    self.assertIn("[ERROR] Update failed: failed to extract file: ", run.err)
                    self.assertIn("has a part ending in a dot or a space", run.err)
                # Neither kept file changed, and no file of the alias's
                # spelling stands beside them.
                for kept_name, content in kept.items():
                    self.assertEqual((f.dir / kept_name).read_bytes(), content, run.err)
                self.assertEqual(sorted(os.listdir(f.dir)), listing, run.err)
                self.assertFalse((f.dir / "update-staging").exists())
                self.assertFalse((f.dir / "update-probe").exists())
                shutil.copy(EXE, f.dir / "Stelvik.exe")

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
        # A second root that the machine trusts as well: another authority.
        second = CodeSigningRoot(folder, "second")
        code, out = probe("trust-ca", "add", win_path(second.der))
        assert code == 0, out
        cls.addClassCleanup(probe, "trust-ca", "remove", win_path(second.der))
        cls.publisher = trusted.signer("publisher", PUBLISHER)
        cls.other = trusted.signer("other", OTHER_PUBLISHER)
        # The publisher's name under the second root, and a certificate of
        # the publisher's renewed (another key) under the first.
        cls.elsewhere = second.signer("elsewhere", PUBLISHER)
        renewed = trusted.signer("renewed", PUBLISHER)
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
            "another authority": signed(RELEASE_EXE, cls.elsewhere, "elsewhere.exe"),
            "renewed": signed(RELEASE_EXE, renewed, "renewed.exe"),
        }
        # A small built program as a release's tool or DLL: unsigned, and
        # signed by the publisher, by another publisher and by the
        # publisher's name under the other authority.
        cls.tools = {
            "unsigned": LAUNCHER.read_bytes(),
            "publisher": signed(LAUNCHER, cls.publisher, "tool.exe").read_bytes(),
            "other publisher": signed(LAUNCHER, cls.other, "tool-other.exe").read_bytes(),
            "another authority": signed(LAUNCHER, cls.elsewhere,
                                        "tool-elsewhere.exe").read_bytes(),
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
            # The publisher's name from another root the machine trusts.
            ("signed", "another authority", 'the release is signed by "%s" under another '
             "authority than this agent's" % subject),
            # A renewed certificate from the same root.
            ("signed", "renewed", None),
            ("expired", "renewed", None),
            ("expired", "another authority", 'the release is signed by "%s" under another '
             "authority than this agent's" % subject),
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
                self.assertFalse((f.dir / "update-probe").exists())

    def test_release_brings_only_code_its_publisher_signed(self):
        subject = "CN=Stelvik Test Publisher, O=Halvane"
        unsigned = self.tools["unsigned"]
        signed = self.tools["publisher"]
        not_signed = 'is not signed by the publisher: the release is not signed (the running ' \
            'agent is signed by "%s")' % subject
        batch = b"@echo off\r\necho planted > planted.txt\r\n"
        # (files besides the publisher's Stelvik.exe, refusal or None)
        cases = [
            ("unsigned DLL, batch file and tool",
             [("VERSION.dll", unsigned), ("run.bat", batch), ("tools/helper.exe", unsigned)],
             "release file VERSION.dll " + not_signed),
            ("a batch file", [("tools/helper.exe", signed), ("run.bat", batch)],
             "release file run.bat " + not_signed),
            ("an unsigned tool beside a signed DLL",
             [("VERSION.dll", signed), ("tools/helper.exe", unsigned)],
             "release file tools\\helper.exe " + not_signed),
            ("a program under another name", [("notes/readme.txt", unsigned)],
             "release file notes\\readme.txt " + not_signed),
            ("a tool of another publisher", [("tools/helper.exe", self.tools["other publisher"])],
             'release file tools\\helper.exe is not signed by the publisher: the release is '
             'signed by another publisher: "CN=Stelvik Test Other, O=Halvane", not "%s"'
             % subject),
            ("a DLL of another authority", [("VERSION.dll", self.tools["another authority"])],
             'release file VERSION.dll is not signed by the publisher: the release is signed by '
             '"%s" under another authority than this agent\'s' % subject),
            ("every executable signed",
             [("plugins/extra.dll", signed), ("tools/helper.exe", signed),
              ("notes/release.txt", b"notes\n")], None),
        ]
        release = self.releases["same publisher"].read_bytes()
        for name, files, refusal in cases:
            with self.subTest(name):
                self.setUp()
                f = self.updater()
                shutil.copy(self.agents["signed"], f.exe)
                self.publish(data=zip_bytes([*files, ("Stelvik.exe", release)]))
                before = snapshot(f.dir)
                run = self.run_updater(f)
                self.assertNotIn("digest alone", run.err)
                self.assertFalse((f.dir / "update-staging").exists())
                self.assertFalse((f.dir / "update-probe").exists())
                if refusal is None:
                    self.assertEqual(run.code, 0, run.err)
                    self.assertEqual(run.err.count("Release signature verified"), 1, run.err)
                    self.assertIn("[INFO] Updated binary version verified: %s\n"
                                  % RELEASE_VERSION, run.err)
                    for entry, data in files:
                        self.assertEqual((f.dir / entry).read_bytes(), data)
                    self.assertEqual((f.dir / "Stelvik.exe").read_bytes(), release)
                    continue
                self.assertEqual(run.code, 150, run.err)
                self.assertIn(SIGNATURE_REFUSED + refusal + "\n", run.err)
                self.assertIn("Update failed", run.err)
                # Refused whole, before the release ran at all: nothing of
                # it is in the folder, and the version probe never ran.
                self.assertNotIn("Updated binary version", run.err)
                self.assertNotIn("Release signature verified", run.err)
                self.assertEqual(snapshot(f.dir), before, run.err)
                self.assertFalse((f.dir / "planted.txt").exists())


if __name__ == "__main__":
    unittest.main()
