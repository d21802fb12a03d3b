"""Package lists end to end: the service's check, install and uninstall
commands run through cmd.exe, archives downloaded, verified and unpacked,
and the reports sent back."""

import io
import json
import os
import signal
import time
import unittest
import zipfile
from pathlib import Path

from harness import ConnectedAgentTestCase, prefix_processes, win_path


def processes_with(*words):
    """Linux process ids of this run's prefix whose command line holds
    every one of `words`."""
    return prefix_processes(
        lambda cmdline: all(w.encode() in cmdline.replace(b"\0", b" ") for w in words))


def wait_for(predicate, timeout):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.1)
    return predicate()


def archive(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


class PackageTestCase(ConnectedAgentTestCase):
    """An agent whose channel has sent its first package check, and the
    helpers that send lists and read reports."""

    def setUp(self):
        super().setUp()
        self.after = self.after_msg
        # The connection's first check; a list that arrived before it would
        # make the timer skip that check as a run already in progress.
        self.first_check, _ = self.dev.wait_for_message(
            lambda m, v: isinstance(v, dict) and v.get("cmd") == 10, conn=self.conn, timeout=60)
        # A folder with a space: the commands quote the path, as real ones do.
        self.target = self.root / "installed app" / "app.txt"
        self.target.parent.mkdir()

    def descriptor(self, pkg_id, action, data, status=0, hash_=None, uninstall=None):
        added = self.dev.add_package(pkg_id, "key-" + pkg_id, data=data)
        target = win_path(self.target)
        return {
            "id": pkg_id, "name": "App " + pkg_id, "action": action, "status": status,
            "package": {
                "key": "key-" + pkg_id, "hash": hash_ or added["sha512"], "name": "app-" + pkg_id,
                "check": {"windows": {"command": f'type "{target}" >nul 2>&1'}},
                "install": {"windows": {"command": f'copy /y payload.txt "{target}"'}},
                "uninstall": {"windows": {"command": uninstall or f'del "{target}"'}},
            },
        }

    def send_list(self, msg_id, packages):
        self.dev.send_command(6, msg_id, {"package_updated_at": 1712345678.5,
                                          "packages": packages}, conn=self.conn)

    def next_report(self):
        m, v = self.dev.wait_for_message(
            lambda m, v: isinstance(v, dict) and v.get("cmd") == 11,
            after=self.after, conn=self.conn, timeout=60)
        self.after = m["seq"]
        return m["text"]

    def leftovers(self, timeout=10):
        """Temporary package files, in the agent's temporary folder or
        (never) the system's; the run removes its folders just after
        logging its end, so this waits a little for them to go."""
        end = time.monotonic() + timeout
        while True:
            found = sorted(p.name for folder in (self.a.temp_files, self.a.temp)
                           for p in folder.glob("hs-package*"))
            if not found or time.monotonic() > end:
                return found
            time.sleep(0.1)


class PackageTest(PackageTestCase):
    def test_install_then_uninstall(self):
        payload = archive({"payload.txt": "hello"})
        self.send_list("l1", [self.descriptor("p1", "install", payload)])
        self.assertEqual(self.next_report(), '{"cmd":11,"data":{"package":"p1","status":1,'
                         '"status_text":"Package App p1 installed successfully"}}')
        self.assertEqual(self.target.read_text(), "hello")
        self.a.wait_for_stderr("Package processing completed.")
        self.assertEqual(self.leftovers(), [])

        # Installed and wanted: nothing to do, and the service already knows.
        self.send_list("l2", [self.descriptor("p1", "install", payload, status=1)])
        self.a.wait_for_stderr("Package processing completed.", count=2)

        self.send_list("l3", [self.descriptor("p1", "uninstall", payload, status=1)])
        self.assertEqual(self.next_report(), '{"cmd":11,"data":{"package":"p1","status":1,'
                         '"status_text":"Package App p1 uninstalled successfully"}}')
        self.assertFalse(self.target.exists())
        # A fresh agent has processed no list yet.
        self.assertEqual(self.first_check["text"], '{"cmd":10,"package_updated_at":0}')

    def test_uninstall_whose_check_still_passes_is_reported_as_failed(self):
        self.target.write_text("kept")
        self.send_list("l4", [self.descriptor("p2", "uninstall", archive({"x": "y"}), status=1,
                                              uninstall="exit 0")])
        self.assertEqual(self.next_report(), '{"cmd":11,"data":{"package":"p2","status":0,'
                         '"status_text":"Error uninstalling package: package app-p2 '
                         'uninstallation failed"}}')

    def test_bad_archives_fail_and_leave_nothing_behind(self):
        good = archive({"payload.txt": "hello"})
        cases = {
            "upper": (good, "upper"),
            "climb": (archive({"../escape.txt": "x", "payload.txt": "y"}), None),
            "abs": (archive({"/abs.txt": "x"}), None),
            "device": (archive({"NUL": "x"}), None),
        }
        packages = []
        for pkg_id, (data, how) in cases.items():
            d = self.descriptor(pkg_id, "install", data, status=1)
            if how == "upper":
                d["package"]["hash"] = d["package"]["hash"].upper()
            packages.append(d)
        self.send_list("l5", packages)
        for pkg_id in cases:
            report = json.loads(self.next_report())["data"]
            self.assertEqual((report["package"], report["status"]), (pkg_id, 0))
            self.assertTrue(report["status_text"].startswith("Error downloading package: "),
                            report)
        self.a.wait_for_stderr("Package processing completed.")
        self.assertEqual(self.leftovers(), [])
        self.assertFalse(self.target.exists())
        self.assertFalse((self.root / "escape.txt").exists())

    def test_lists_run_one_at_a_time_in_arrival_order(self):
        journal = self.root / "installed app" / "journal.txt"
        lists = []
        for n in range(3):
            d = self.descriptor(f"s{n}", "install", archive({"payload.txt": str(n)}))
            done = journal.parent / f"done{n}.txt"
            # A slow installer that notes its start and end.
            d["package"]["install"]["windows"]["command"] = (
                f'echo start {n} >>"{win_path(journal)}" & ping -n 2 127.0.0.1 >nul & '
                f'echo end {n} >>"{win_path(journal)}" & copy /y payload.txt "{win_path(done)}"')
            d["package"]["check"]["windows"]["command"] = f'type "{win_path(done)}" >nul 2>&1'
            lists.append({"cmd": 6, "id": f"q{n}",
                          "data": {"package_updated_at": n, "packages": [d]}})
        self.dev.send_burst(lists, conn=self.conn)
        for n in range(3):
            report = json.loads(self.next_report())["data"]
            self.assertEqual((report["package"], report["status"]), (f"s{n}", 1), report)
        self.assertTrue(journal.exists(), self.agent_state())
        lines = journal.read_text().split()
        self.assertEqual(" ".join(lines), "start 0 end 0 start 1 end 1 start 2 end 2")

    def test_an_extraction_folder_waiting_for_the_list_outlives_another_start(self):
        """A list keeps each extraction folder until it ends. While the
        second package's check runs, no command works in the first one's
        folder, and another agent process starting beside this one (its
        start-up clean-up) must leave it whole."""
        gate = self.root / "gate"
        second_target = self.target.parent / "second.txt"
        waiter = self.root / "wait.cmd"
        waiter.write_text(
            f':w\r\nif exist "{win_path(gate)}" goto done\r\n'
            f'ping -n 2 127.0.0.1 >nul\r\ngoto w\r\n'
            f':done\r\ntype "{win_path(second_target)}" >nul 2>&1\r\nexit /b %errorlevel%\r\n')
        first = self.descriptor("w1", "install", archive({"payload.txt": "first"}))
        second = self.descriptor("w2", "install", archive({"payload.txt": "second"}))
        second["package"]["check"]["windows"]["command"] = f'call "{win_path(waiter)}"'
        second["package"]["install"]["windows"]["command"] = (
            f'copy /y payload.txt "{win_path(second_target)}"')
        self.send_list("l7", [first, second])
        self.assertEqual(self.next_report(), '{"cmd":11,"data":{"package":"w1","status":1,'
                         '"status_text":"Package App w1 installed successfully"}}')
        folders = list(self.a.temp_files.glob("hs-package-extract-*"))
        self.assertEqual(len(folders), 1, self.agent_state())
        self.assertEqual((folders[0] / "payload.txt").read_text(), "first")

        other = self.agent(sub="other")
        run = other.run("-v", env={"TEMP": win_path(self.a.temp), "TMP": win_path(self.a.temp)})
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn("Removed leftover", run.err)
        self.assertEqual(list(self.a.temp_files.glob("hs-package-extract-*")), folders,
                         run.err)
        self.assertEqual((folders[0] / "payload.txt").read_text(), "first")

        gate.write_text("")
        self.assertEqual(self.next_report(), '{"cmd":11,"data":{"package":"w2","status":1,'
                         '"status_text":"Package App w2 installed successfully"}}')
        self.a.wait_for_stderr("Package processing completed.")
        self.assertEqual(self.leftovers(), [])

    def test_children_end_with_the_agent(self):
        # An install command whose child would run for five minutes; its
        # count of pings names it among the machine's processes.
        marker = str(290 + os.getpid() % 97)
        d = self.descriptor("c1", "install", archive({"payload.txt": "x"}))
        d["package"]["install"]["windows"]["command"] = f"ping -n {marker} 127.0.0.1 >nul"
        self.send_list("l6", [d])
        words = ("ping", "-n", marker, "127.0.0.1")
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in processes_with(*words)])
        with self.agent_context():
            self.assertTrue(wait_for(lambda: processes_with(*words), 60),
                            "the install command's child never started")
        run = self.a.stop()  # as a crash would end it
        self.assertEqual(run.code, 137, run.err)
        self.assertTrue(wait_for(lambda: not processes_with(*words), 15),
                        f"still running: {processes_with(*words)}\n{run.err}")
        self.assertEqual(processes_with("cmd.exe", marker), [])


class PackageTimeLimitTest(PackageTestCase):
    # The agent's limit is 2 hours; this test's, in seconds, only tests set.
    LIMIT = 8
    agent_env = {"STELVIK_CHILD_TIME_LIMIT": str(LIMIT)}

    def test_commands_that_never_end_are_ended_and_the_next_list_runs(self):
        # Each never-ending command runs a ping of its own count, a child of
        # cmd.exe that must be ended with it.
        base = 100000 + os.getpid() % 9973 * 3
        forever = {k: f"ping -n {base + i} 127.0.0.1 >nul"
                   for i, k in enumerate(("install", "uninstall", "check"))}
        timed_out = (r"timed out: \S*\\cmd\.exe did not end within %ds" % self.LIMIT)
        # (package, what never ends, installed before, report's status and
        # text as a pattern)
        cases = [
            ("t1", "install", False, 0,
             "Error installing package: error installing package: " + timed_out),
            ("t2", "uninstall", True, 0,
             "Error uninstalling package: error uninstalling package: " + timed_out),
            # A check past its limit means "not installed", as a failed one
            # does: nothing to uninstall.
            ("t3", "check", True, 1, "No action needed for package: App t3"),
        ]
        packages = []
        for pkg_id, stuck, installed, _, _ in cases:
            target = self.target.parent / f"{pkg_id}.txt"
            if installed:
                target.write_text("x")
            d = self.descriptor(pkg_id, "uninstall" if installed else "install",
                                archive({"payload.txt": pkg_id}), status=1 - installed)
            commands = d["package"]
            commands["check"]["windows"]["command"] = f'type "{win_path(target)}" >nul 2>&1'
            commands[stuck]["windows"]["command"] = forever[stuck]
            packages.append(d)
        self.send_list("t", packages)
        for pkg_id, _, _, status, text in cases:
            report = json.loads(self.next_report())["data"]
            self.assertEqual((report["package"], report["status"]), (pkg_id, status), report)
            self.assertRegex(report["status_text"], "^%s$" % text)
        self.a.wait_for_stderr("Package processing completed.")
        self.assertEqual(self.a.stderr_so_far().count(
            "[WARN] Check command for package App t3 counts as not installed: timed out: "), 2,
            self.agent_state())
        for command in forever.values():
            count = command.split()[2]
            self.assertTrue(wait_for(lambda: not processes_with("-n", count), 10),
                            f"still running: {command}")

        # The package worker is free again.
        self.send_list("t4", [self.descriptor("t4", "install", archive({"payload.txt": "hi"}))])
        self.assertEqual(self.next_report(), '{"cmd":11,"data":{"package":"t4","status":1,'
                         '"status_text":"Package App t4 installed successfully"}}')


if __name__ == "__main__":
    unittest.main()
