"""The whole self-update cycle through Wine's Service Control Manager: the
agent installed as the service "Stelvik" at this build's version A finds
release B on the development web service, hands over to its updater copy,
and comes back as a service that answers at B. Failures on the way leave a
service that runs A."""

import os
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from harness import EXE, PREFIX, VERSION, AgentTestCase, DevServiceProcess
from test_update import RELEASE_EXE, RELEASE_VERSION, sc, sha512, zip_bytes

INSTALL_DIR = Path(PREFIX) / "drive_c" / "Program Files" / "Halvane"
SERVICE = "Stelvik"
TOKEN = "up-date"
SKIPPED = "Updater binary exists and is less than 12 hours old, skipping update check"
VERSION_REPLY = '{"cmd":0,"data":{"tag":"stable","version":"%s"},"replyTo":%s}'


def daemon_processes():
    """Linux process ids of the prefix's processes running Stelvikd.exe."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if b"Stelvikd.exe" in Path(f"/proc/{pid}/cmdline").read_bytes():
                found.append(int(pid))
        except OSError:
            pass
    return found


def service_state():
    out = sc("query", SERVICE).stdout.decode("utf-8", "replace")
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else None


@unittest.skipUnless(RELEASE_VERSION and RELEASE_EXE.is_file(), "no release executable")
class ServiceUpdateTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.dev = DevServiceProcess(tokens=[TOKEN]).start()
        self.addCleanup(self.dev.stop)
        self.installer = self.agent()
        self.addCleanup(self.remove_service)
        self.msg_id = 100

    def remove_service(self):
        sc("stop", SERVICE)
        self.wait_for_state("STOPPED", timeout=30, fail=False)
        sc("delete", SERVICE)
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)

    def logs(self):
        """Every log file of the installed agent, oldest first."""
        folder = INSTALL_DIR / "log"
        files = sorted(folder.glob("log.*.txt"), key=lambda p: -int(p.name.split(".")[1]))
        files += [folder / "log.txt"]
        return "".join(p.read_text("utf-8", "replace") for p in files if p.exists())

    def wait_for_log(self, text, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.logs():
                return
            time.sleep(0.2)
        self.fail("no %r in the installed agent's log within %d s:\n%s"
                  % (text, timeout, self.logs()[-6000:]))

    def wait_for_state(self, state, timeout=60, fail=True):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if service_state() == state:
                return True
            time.sleep(0.2)
        if fail:
            self.fail("service not %s within %d s (now %s); log:\n%s"
                      % (state, timeout, service_state(), self.logs()[-6000:]))
        return False

    def version_on_channel(self, after_conn):
        """Waits for the service's next channel connection after
        `after_conn` and asks it for its version; returns the answer and
        the connection's id."""
        try:
            conn = self.dev.wait_for_connection(after=after_conn, timeout=120)["id"]
        except TimeoutError:
            self.fail("the service opened no channel (%s; service processes %s); log:\n%s"
                      % (sc("query", SERVICE).stdout.decode("utf-8", "replace"),
                         daemon_processes(), self.logs()[-6000:]))
        self.msg_id += 1
        after = self.dev.last_message_seq()
        self.dev.send_command(0, self.msg_id, {}, conn=conn)
        m, _ = self.dev.wait_for_message(
            lambda m, v: isinstance(v, dict) and v.get("replyTo") == self.msg_id,
            after=after, timeout=60, conn=conn)
        return m["text"], conn

    def last_conn(self):
        return max([c["id"] for c in self.dev.connections()] or [0])

    def restart_service(self):
        """Stops the service and starts it again through sc, as an
        administrator or a reboot would."""
        if service_state() != "STOPPED":
            sc("stop", SERVICE)
            self.wait_for_state("STOPPED")
        # The manager reports STOPPED as soon as the service says so, while
        # its process may still be ending; under load Wine's manager was
        # seen to refuse a start then (sc exits 1, saying nothing), so the
        # start is tried again for a while.
        end = time.monotonic() + 30
        while True:
            started = sc("start", SERVICE)
            if started.returncode == 0 or time.monotonic() > end:
                break
            time.sleep(0.5)
        self.assertEqual(started.returncode, 0,
                         "sc start: %r; %s; service processes %s"
                         % (started.stdout + started.stderr,
                            sc("query", SERVICE).stdout.decode("utf-8", "replace"),
                            daemon_processes()))

    def age_updater_copy(self, hours=13):
        copy = INSTALL_DIR / "Stelvik-update.exe"
        old = time.time() - hours * 3600
        os.utime(copy, (old, old))

    def test_installed_service_updates_itself_and_answers_at_the_new_version(self):
        release = zip_bytes([("Stelvik.exe", RELEASE_EXE.read_bytes()),
                             ("notes/release.txt", b"release notes\n")])
        sc("delete", SERVICE)
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)

        # Installed at A with nothing published: the service answers at A.
        run = self.installer.run("-install", "-service", self.dev.url, "-token", TOKEN,
                                 timeout=180)
        self.assertEqual(run.code, 0, run.err)
        reply, conn = self.version_on_channel(0)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        self.assertIn("[INFO] No updates found", self.logs())

        # A release whose digest does not match: the updater fails, the
        # service comes back at A and skips the check for 12 hours.
        self.dev.add_release(RELEASE_VERSION, data=release, sha512="0" * 128)
        self.restart_service()
        self.wait_for_log("Update failed: hash mismatch: expected " + "0" * 128)
        self.wait_for_log("[INFO] Daemon started successfully after update")
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        self.assertIn(SKIPPED, self.logs())
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), EXE.read_bytes())
        self.assertFalse((INSTALL_DIR / "notes").exists())
        self.assertEqual(list(Path(PREFIX).glob("drive_c/**/hs-update-*.zip")), [])

        # The release as published: the service hands over, the updater
        # swaps Stelvikd.exe, and the service answers at B.
        self.dev.call("DELETE", "/releases")
        self.dev.add_release(RELEASE_VERSION, data=release)
        self.age_updater_copy()
        self.restart_service()
        self.wait_for_log("[INFO] Update successful")
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (RELEASE_VERSION, self.msg_id))
        log = self.logs()
        for line in ["[INFO] Update available, updating daemon...",
                     "[INFO] Updater binary created at C:\\Program Files\\Halvane\\Stelvik-update.exe",
                     "[INFO] Updater started successfully in detached mode, exiting current process",
                     "[INFO] Daemon stopped successfully",
                     "[INFO] Updated binary version verified: " + RELEASE_VERSION,
                     "[INFO] Copied Stelvik.exe to Stelvikd.exe",
                     "[INFO] Daemon started successfully after update"]:
            self.assertIn(line, log)
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), RELEASE_EXE.read_bytes())
        self.assertEqual((INSTALL_DIR / "notes" / "release.txt").read_bytes(), b"release notes\n")
        self.assertEqual(list(Path(PREFIX).glob("drive_c/**/hs-update-*.zip")), [])
        # The service that the updater started (the last process to open a
        # new log) skipped its own check.
        self.assertIn(SKIPPED, (INSTALL_DIR / "log" / "log.txt").read_text("utf-8", "replace"))

        # Removal takes the updated installation away.
        run = self.installer.run("-uninstall", timeout=180)
        self.assertEqual(run.code, 0, run.err)
        self.assertIsNone(service_state())
        self.assertFalse(INSTALL_DIR.exists())


if __name__ == "__main__":
    unittest.main()
