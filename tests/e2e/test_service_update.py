"""The whole self-update cycle through Wine's Service Control Manager: the
agent installed as the service "Stelvik" at this build's version A finds
release B on the development web service, hands over to its updater copy,
and comes back as a service that answers at B. Failures on the way leave a
service that runs A."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from harness import (EXE, PREFIX, VERSION, AgentTestCase, CpuLoad, DevServiceProcess, agent_temp_entries,
                     prefix_processes, win_path)
from test_http import probe
from test_signing import OSSLSIGNCODE, CodeSigningRoot, sign
from test_update import (OTHER_PUBLISHER, PUBLISHER, RELEASE_EXE, RELEASE_VERSION,
                         SIGNATURE_REFUSED, sc, sha512, zip_bytes)

UNHEALTHY_EXE = Path(os.environ.get("STELVIK_UNHEALTHY_EXE", ""))
# A release published under a key of three numbers whose executable prints
# four: "0.0.1" and "0.0.1.0".
PATCH_RELEASE_EXE = Path(os.environ.get("STELVIK_PATCH_RELEASE_EXE", ""))
PATCH_RELEASE_KEY = os.environ.get("STELVIK_PATCH_RELEASE_KEY", "")

INSTALL_DIR = Path(PREFIX) / "drive_c" / "Program Files" / "Halvane"
SERVICE = "Stelvik"
TOKEN = "up-date"
SKIPPED = "Updater binary exists and is less than 12 hours old, skipping update check"
VERSION_REPLY = '{"cmd":0,"data":{"tag":"stable","version":"%s"},"replyTo":%s}'


def daemon_processes():
    """Linux process ids of this run's prefix running Stelvikd.exe."""
    return prefix_processes(lambda cmdline: b"Stelvikd.exe" in cmdline)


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
        # Wine's manager refuses to start a service of the same name while
        # the process of the one deleted is still ending.
        end = time.monotonic() + 30
        while daemon_processes() and time.monotonic() < end:
            time.sleep(0.2)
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
        if copy.exists():
            old = time.time() - hours * 3600
            os.utime(copy, (old, old))

    def test_installed_service_updates_itself_and_answers_at_the_new_version(self):
        release = zip_bytes([("Stelvik.exe", RELEASE_EXE.read_bytes()),
                             ("notes/release.txt", b"release notes\n")])
        sc("delete", SERVICE)
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)
        # Everything here runs with administrator rights, as LocalSystem on
        # Windows: nothing of it may land in a temporary folder, which every
        # account can write.
        temp_before = agent_temp_entries(self.installer.temp)

        # Installed at A with nothing published: the service answers at A.
        run = self.installer.run("-install", "-service", self.dev.url, "-token", TOKEN,
                                 timeout=180)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(agent_temp_entries(self.installer.temp), temp_before, run.err)
        reply, conn = self.version_on_channel(0)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        self.assertIn("[INFO] No updates found", self.logs())

        # A release whose digest does not match: the updater fails before
        # it stops anything, the service goes on at A and skips the check
        # for 12 hours.
        self.dev.add_release(RELEASE_VERSION, data=release, sha512="0" * 128)
        self.restart_service()
        self.wait_for_log("Update failed: hash mismatch: expected " + "0" * 128)
        self.wait_for_log("[WARN] Updater ended with exit code 150 without stopping the "
                          "service; going on at version " + VERSION)
        self.assertNotIn("Daemon stopped successfully", self.logs())
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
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
                     "[INFO] Daemon started successfully after update",
                     "[INFO] Service at version %s is healthy" % RELEASE_VERSION]:
            self.assertIn(line, log)
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), RELEASE_EXE.read_bytes())
        self.assertEqual((INSTALL_DIR / "notes" / "release.txt").read_bytes(), b"release notes\n")
        self.assertEqual(list(Path(PREFIX).glob("drive_c/**/hs-update-*.zip")), [])
        # The service that the updater started (the last process to open a
        # new log) skipped its own check.
        self.assertIn(SKIPPED, (INSTALL_DIR / "log" / "log.txt").read_text("utf-8", "replace"))
        # The version probe kept its log in the staging folder, gone now.
        self.assertEqual(agent_temp_entries(self.installer.temp), temp_before, log)
        self.assertFalse((INSTALL_DIR / "update-staging").exists())

        # Removal takes the updated installation away.
        run = self.installer.run("-uninstall", timeout=180)
        self.assertEqual(run.code, 0, run.err)
        self.assertIsNone(service_state())
        self.assertFalse(INSTALL_DIR.exists())
        self.assertEqual(agent_temp_entries(self.installer.temp), temp_before, run.err)

    def install(self):
        sc("delete", SERVICE)
        shutil.rmtree(INSTALL_DIR, ignore_errors=True)
        run = self.installer.run("-install", "-service", self.dev.url, "-token", TOKEN,
                                 timeout=180)
        self.assertEqual(run.code, 0, run.err)
        return self.version_on_channel(0)[1]

    def ask_version(self):
        """The version that the service now on the channel answers with."""
        reply, _ = self.version_on_channel(0)
        m = re.search(r'"version":"([^"]*)"', reply)
        self.assertIsNotNone(m, reply)
        return m.group(1)

    def test_fast_update_failures_under_load_leave_the_service_answering(self):
        release = zip_bytes([("Stelvik.exe", RELEASE_EXE.read_bytes())])
        self.install()
        location = "/agent/api/1.0/agent/update/windows/stable/" + RELEASE_VERSION
        with CpuLoad():
            for round_ in range(2):
                for name in ("location 404", "digest mismatch"):
                    with self.subTest(name, round=round_):
                        self.dev.call("DELETE", "/releases")
                        self.dev.clear_scripts()
                        if name == "location 404":
                            self.dev.add_release(RELEASE_VERSION, data=release)
                            self.dev.script(location, [{"status": 404, "json": {"message": "gone"}}])
                        else:
                            self.dev.add_release(RELEASE_VERSION, data=release, sha512="0" * 128)
                        self.age_updater_copy()
                        conn = self.last_conn()
                        self.restart_service()
                        started = time.monotonic()
                        reply, _ = self.version_on_channel(conn)
                        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
                        self.wait_for_log("without stopping the service; going on at version "
                                          + VERSION, timeout=60)
                        self.assertLess(time.monotonic() - started, 60)
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), EXE.read_bytes())

    def trusted_root(self):
        """A code-signing root in the prefix's machine Root store for this
        test."""
        root = CodeSigningRoot(self.root / "certs", "trusted")
        code, out = probe("trust-ca", "add", win_path(root.der))
        self.assertEqual(code, 0, out)
        self.addCleanup(probe, "trust-ca", "remove", win_path(root.der))
        return root

    @unittest.skipUnless(OSSLSIGNCODE and shutil.which("openssl"), "no osslsigncode or openssl")
    def test_signed_service_refuses_another_publishers_release_without_stopping(self):
        root = self.trusted_root()
        sign(self.installer.exe, root.signer("ours", PUBLISHER))
        conn = self.install()
        installed = {name: sha512((INSTALL_DIR / name).read_bytes())
                     for name in ("Stelvikd.exe", "Stelvik.exe")}
        self.assertEqual(installed["Stelvikd.exe"], sha512(self.installer.exe.read_bytes()))

        other = self.root / "other.exe"
        shutil.copy(RELEASE_EXE, other)
        sign(other, root.signer("other", OTHER_PUBLISHER))
        self.dev.add_release(RELEASE_VERSION, data=zip_bytes([
            ("Stelvik.exe", other.read_bytes()), ("notes/release.txt", b"notes\n")]))
        self.age_updater_copy()
        self.restart_service()
        self.wait_for_log(SIGNATURE_REFUSED + "the release is signed by another publisher: ")
        self.wait_for_log("[WARN] Updater ended with exit code 150 without stopping the "
                          "service; going on at version " + VERSION)
        log = self.logs()
        self.assertNotIn("Daemon stopped successfully", log)
        self.assertNotIn("Updated binary version", log)
        reply, _ = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        self.assertEqual({name: sha512((INSTALL_DIR / name).read_bytes()) for name in installed},
                         installed)
        self.assertFalse((INSTALL_DIR / "notes").exists())
        self.assertFalse((INSTALL_DIR / "update-staging").exists())

    @unittest.skipUnless(OSSLSIGNCODE and shutil.which("openssl"), "no osslsigncode or openssl")
    def test_signed_service_refuses_a_release_carrying_unsigned_code_whole(self):
        # The release's executable is the publisher's, but it brings an
        # unsigned DLL, a batch file and an unsigned tool: nothing of it is
        # applied, its executable never runs, and the service runs on.
        root = self.trusted_root()
        ours = root.signer("ours", PUBLISHER)
        sign(self.installer.exe, ours)
        conn = self.install()
        executables = ("Stelvikd.exe", "Stelvik.exe")

        def state():
            # The executables, and the names of every entry but the log's
            # (the service rewrites its identity and status as it runs).
            return ({name: sha512((INSTALL_DIR / name).read_bytes()) for name in executables},
                    sorted(str(p.relative_to(INSTALL_DIR)) for p in INSTALL_DIR.rglob("*")
                           if p.relative_to(INSTALL_DIR).parts[0] != "log"))
        before = state()

        signed = self.root / "release.exe"
        shutil.copy(RELEASE_EXE, signed)
        sign(signed, ours)
        unsigned = EXE.read_bytes()
        self.dev.add_release(RELEASE_VERSION, data=zip_bytes([
            ("VERSION.dll", unsigned), ("run.bat", b"@echo off\r\n"),
            ("tools/helper.exe", unsigned), ("Stelvik.exe", signed.read_bytes())]))
        self.age_updater_copy()
        self.restart_service()
        self.wait_for_log(SIGNATURE_REFUSED + "release file VERSION.dll is not signed by the "
                          "publisher: the release is not signed")
        self.wait_for_log("[WARN] Updater ended with exit code 150 without stopping the "
                          "service; going on at version " + VERSION)
        log = self.logs()
        self.assertNotIn("Daemon stopped successfully", log)
        self.assertNotIn("Updated binary version", log)
        reply, _ = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        self.assertEqual(service_state(), "RUNNING")
        # The hand-off leaves only the updater copy and the (empty) folder
        # of downloads, as every update attempt does.
        hashes, names = state()
        self.assertEqual(hashes, before[0])
        self.assertEqual([n for n in names if n not in ("Stelvik-update.exe", "temp")],
                         before[1])
        for name in ("VERSION.dll", "run.bat", "tools", "update-staging", "update-probe"):
            self.assertFalse((INSTALL_DIR / name).exists(), name)

    @unittest.skipUnless(UNHEALTHY_EXE.is_file(), "no unhealthy release")
    def test_unhealthy_release_is_rolled_back_and_held_back_for_a_day(self):
        self.install()
        release = zip_bytes([("Stelvik.exe", UNHEALTHY_EXE.read_bytes())])
        self.dev.add_release(RELEASE_VERSION, data=release)
        self.age_updater_copy()
        conn = self.last_conn()
        self.restart_service()
        started = time.monotonic()
        self.wait_for_log("[ERROR] Release %s is not healthy, rolling back to %s" %
                          (RELEASE_VERSION, VERSION), timeout=300)
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        # The watch window (2 minutes) and a minute more.
        self.assertLess(time.monotonic() - started, 180 + 60)
        # The rollback is a warning event, the failed update an error event.
        self.wait_for_log("[WARN] Release %s was rolled back to %s" % (RELEASE_VERSION, VERSION))
        self.wait_for_log("[ERROR] Update failed: release %s rolled back: " % RELEASE_VERSION)
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), EXE.read_bytes())
        self.assertEqual((INSTALL_DIR / "Stelvik.exe").read_bytes(), EXE.read_bytes())

        # The next check within the day does not apply it again.
        self.age_updater_copy()
        self.restart_service()
        self.wait_for_log("[WARN] Release %s was rolled back on this machine less than "
                          % RELEASE_VERSION)
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (VERSION, self.msg_id))
        self.assertEqual(self.logs().count("Release %s is not healthy" % RELEASE_VERSION), 1)

        # -status shows the agent healthy at its version and the release
        # held back until a day after its rollback.
        run = self.installer.run("-status", "-json")
        self.assertEqual(run.code, 0, run.out + run.err + self.logs()[-3000:])
        report = json.loads(run.out)
        want = {"healthy": True, "running_version": VERSION, "installed_version": VERSION,
                "held_back_release": RELEASE_VERSION, "channel_open": True}
        self.assertEqual({k: report.get(k) for k in want}, want, run.out)
        self.assertIsNotNone(report["rolled_back_at"])
        self.assertIsNotNone(report["held_back_until"])
        text = self.installer.run("-status").out
        self.assertIn("Held-back release:   %s, rolled back %s, held back until %s"
                      % (RELEASE_VERSION, report["rolled_back_at"], report["held_back_until"]),
                      text)

    @unittest.skipUnless(PATCH_RELEASE_KEY and PATCH_RELEASE_EXE.is_file(),
                         "no patch release executable")
    def test_release_keyed_with_fewer_numbers_is_applied_once_and_stays(self):
        # A key equal to the running version as numbers ("0.0.0" over
        # "0.0.0.0") is no update.
        numbers = VERSION.split(".")
        same = ".".join(numbers[:-1]) if numbers[-1] == "0" else "0" + VERSION
        self.dev.add_release(same, data=zip_bytes([("Stelvik.exe", EXE.read_bytes())]))
        conn = self.install()
        self.assertIn("[INFO] No updates available: current version is " + VERSION, self.logs())
        self.assertNotIn("Update available", self.logs())
        self.assertFalse((INSTALL_DIR / "Stelvik-update.exe").exists())

        # "0.0.1", whose executable prints "0.0.1.0": applied, healthy,
        # never rolled back.
        patched = PATCH_RELEASE_KEY + ".0"
        self.dev.call("DELETE", "/releases")
        self.dev.add_release(PATCH_RELEASE_KEY,
                             data=zip_bytes([("Stelvik.exe", PATCH_RELEASE_EXE.read_bytes())]))
        self.restart_service()
        self.wait_for_log("[INFO] Update successful", timeout=300)
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (patched, self.msg_id))
        log = self.logs()
        for line in ["[INFO] Updated binary version verified: " + PATCH_RELEASE_KEY,
                     "[INFO] Service at version %s is healthy" % PATCH_RELEASE_KEY]:
            self.assertIn(line, log)
        self.assertNotIn("is not healthy", log)
        self.assertFalse((INSTALL_DIR / "rollback.txt").exists())
        self.assertEqual((INSTALL_DIR / "healthy.txt").read_text(), patched)

        # The next check finds nothing to do, and the release stays. It
        # runs although the updater copy's time lies five years ahead, as
        # a clock that ran ahead would have left it.
        self.age_updater_copy(hours=-5 * 365 * 24)
        self.restart_service()
        self.wait_for_log("[INFO] No updates available: current version is " + patched)
        reply, conn = self.version_on_channel(conn)
        self.assertEqual(reply, VERSION_REPLY % (patched, self.msg_id))
        log = self.logs()
        self.assertEqual(log.count("[INFO] Update available, updating daemon..."), 1, log[-6000:])
        self.assertNotIn("rolled back", log)
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), PATCH_RELEASE_EXE.read_bytes())

    def test_one_run_at_a_time_changes_the_install_folder(self):
        self.install()
        lock = INSTALL_DIR.parent / "Halvane.lock"
        updater = INSTALL_DIR / "Stelvik-update.exe"
        shutil.copy(EXE, updater)
        # An updater holds the install folder's lock from its start on.
        self.installer.start(env={"STELVIK_UPDATE_PAUSE_AT": "start"},
                             program=win_path(updater))
        self.addCleanup(self.installer.stop)
        self.installer.wait_for_stderr("[INFO] Pausing at start\n", timeout=120)
        self.assertTrue(lock.exists())

        # A second updater does not wait behind it: it ends at once with
        # 150, and the service goes on.
        second = self.agent(sub="second")
        started = time.monotonic()
        run = second.run(program=win_path(updater), timeout=120)
        self.assertEqual(run.code, 150, run.err)
        self.assertIn("Update failed: another run (an installation, package upgrade or removal) "
                      "is changing the install folder: ", run.err)
        self.assertLess(time.monotonic() - started, 60)

        # A removal waits for the update under way...
        remover = self.agent(sub="remover")
        remover.start("-uninstall")
        self.addCleanup(remover.stop)
        remover.wait_for_stderr("[INFO] Waiting for another run (an update, installation or "
                                "removal) to finish with C:\\Program Files\\Halvane, at most ",
                                timeout=120)
        time.sleep(3)
        self.assertIsNone(remover.proc.poll(), remover.stderr_so_far())
        self.assertEqual(service_state(), "RUNNING")
        self.assertTrue((INSTALL_DIR / "Stelvikd.exe").exists())

        # ...and goes on once the updater is killed: the system releases the
        # lock of a process that ended, however it ended.
        self.installer.stop()
        end = time.monotonic() + 120
        while remover.proc.poll() is None and time.monotonic() < end:
            time.sleep(0.2)
        run = remover.stop()
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("Uninstallation successful", run.err)
        self.assertFalse(INSTALL_DIR.exists())
        self.assertFalse(lock.exists())

    def test_updater_killed_at_any_point_leaves_a_service_that_comes_back(self):
        release = zip_bytes([("Stelvik.exe", RELEASE_EXE.read_bytes()),
                             ("notes/release.txt", b"release notes\n")])
        self.install()
        self.dev.add_release(RELEASE_VERSION, data=release)
        updater = INSTALL_DIR / "Stelvik-update.exe"
        for point in ("start", "download", "unpack", "stopped", "swap", "start-service"):
            with self.subTest(point):
                # Back to A, running, with the updater copy fresh (as a
                # hand-off leaves it), so the service does not check itself.
                if service_state() != "RUNNING" or \
                        (INSTALL_DIR / "Stelvikd.exe").read_bytes() != EXE.read_bytes():
                    sc("stop", SERVICE)
                    self.wait_for_state("STOPPED")
                    shutil.copy(EXE, INSTALL_DIR / "Stelvikd.exe")
                    shutil.copy(EXE, updater)
                    self.restart_service()
                shutil.copy(EXE, updater)
                self.installer.start(env={"STELVIK_UPDATE_PAUSE_AT": point},
                                     program=win_path(updater))
                self.installer.wait_for_stderr("[INFO] Pausing at %s\n" % point, timeout=120)
                self.installer.stop()

                # The service executable is whole: it runs and prints a
                # version, as the command-line executable would.
                probe = self.agent(sub="probe-" + point)
                shutil.copy(INSTALL_DIR / "Stelvikd.exe", probe.exe)
                run = probe.run("-v")
                self.assertIn(run.out.strip(), (VERSION, RELEASE_VERSION), run.err)

                # One start at most gives a service that answers.
                if service_state() != "RUNNING":
                    self.restart_service()
                self.assertIn(self.ask_version(), (VERSION, RELEASE_VERSION))
                self.assertEqual(list(INSTALL_DIR.glob("*.tmp")), [])


if __name__ == "__main__":
    unittest.main()
