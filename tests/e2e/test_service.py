"""The agent as the Windows service "Stelvik" under Wine's service manager:
installation, the service process answering on the channel, stop, removal
and the undo paths of installation; and the service executable run by hand
from a console."""

import os
import re
import shutil
import subprocess
import time
import unittest
from pathlib import Path

from harness import (PREFIX, VERSION, WINE, AgentTestCase, DevServiceProcess, prefix_processes,
                     win_path)

SERVICE = "Stelvik"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Stelvik"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application\Stelvik"
INSTALL_DIR = Path(PREFIX) / "drive_c" / "Program Files" / "Halvane"
DAEMON_PATH = r"C:\Program Files\Halvane\Stelvikd.exe"
BINARY_PATH = r"C:\Program Files\Halvane\Stelvik.exe"
SESSION_MANAGER = r"HKLM\System\CurrentControlSet\Control\Session Manager"
ACL_PROBE = os.environ.get("STELVIK_ACL_PROBE")
EVENT_PROBE = os.environ.get("STELVIK_EVENT_PROBE")
DESCRIPTION = ("Background service for Halvane Stelvik: endpoint visibility, monitoring, "
               "and rapid risk detection.")
VERSION_REPLY = '{"cmd":0,"data":{"tag":"stable","version":"0.0.0.0"},"replyTo":%s}'


def wine(*args, timeout=60):
    """Runs a program of the prefix (sc, reg); returns its code and output."""
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    p = subprocess.run([WINE, *args], capture_output=True, env=env, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def reg_values(key):
    """The values of a registry key of the live prefix as {name: (type,
    value)}, or None when the key does not exist."""
    code, out = wine("reg", "query", key)
    if code != 0:
        return None
    values = {}
    for line in out.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values


def registration():
    """The service's registry values as Windows stores them, or None when
    the service is not registered (Wine's `sc query` still shows a deleted
    service for a while, its registry key is gone at once)."""
    values = reg_values(SERVICE_KEY)
    return None if values is None else {k: v for k, (_, v) in values.items()}


def event_source():
    """The Event Log source's values as {name: (type, value)}, asked of the
    live prefix, or None when the source is not registered."""
    return reg_values(EVENT_SOURCE_KEY)


def service_state():
    """(state, Win32 exit code) as `sc query` reports them."""
    _, out = wine("sc", "query", SERVICE)
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.split(":", 1)
            fields[k.strip()] = v.split()[0] if v.split() else ""
    return fields.get("STATE"), fields.get("WIN32_EXIT_CODE")


def running_processes(win_exe):
    """Linux process ids of this run's prefix started as `win_exe`."""
    return prefix_processes(lambda cmdline: cmdline.startswith(win_exe.encode()))


def service_log():
    try:
        return (INSTALL_DIR / "log" / "log.txt").read_text("utf-8", "replace")
    except OSError as e:
        return f"(no service log: {e})"


def others_rights(path):
    """What accounts other than SYSTEM, Administrators and the owner may do
    with `path` (Users "BU" and Everyone "WD"), as the system reports its
    access list. Wine keeps no access list of its own: it projects it onto
    the Unix mode, where Users and Everyone both become the others' bits."""
    code, out = wine(ACL_PROBE, win_path(path))
    if code != 0:
        raise AssertionError(f"acl_probe {path}: {out}")
    return [ace.split(";")[2] for ace in re.findall(r"\(([^)]*)\)", out)
            if ace.split(";")[-1] in ("BU", "WD")]


def pending_removals():
    """PendingFileRenameOperations as reg prints it: the files that the next
    restart deletes."""
    _, out = wine("reg", "query", SESSION_MANAGER, "/v", "PendingFileRenameOperations")
    return out


def remove_service():
    """Stops and deletes the service and removes its folder, whatever the
    test left."""
    if registration() is not None:
        wine("sc", "stop", SERVICE)
        end = time.monotonic() + 20
        while running_processes(DAEMON_PATH) and time.monotonic() < end:
            time.sleep(0.2)
        wine("sc", "delete", SERVICE)
    for pid in running_processes(DAEMON_PATH):
        os.kill(pid, 9)
    shutil.rmtree(INSTALL_DIR, ignore_errors=True)
    wine("reg", "delete", SESSION_MANAGER, "/v", "PendingFileRenameOperations", "/f")
    wine("reg", "delete", EVENT_SOURCE_KEY, "/f")


def wait_for_service(test, condition, what, timeout=30):
    """Waits until `condition()` holds; fails `test` with the service's log
    after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            test.fail(f"{what} within {timeout} s; service log:\n{service_log()}")
        time.sleep(0.2)


class ServiceTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        remove_service()
        self.addCleanup(remove_service)
        self.dev = DevServiceProcess(tokens=["ab-cd"]).start()
        self.addCleanup(self.dev.stop)

    def wait_for(self, condition, what, timeout=30):
        wait_for_service(self, condition, what, timeout)

    def test_install_runs_the_service_until_stopped_and_uninstall_removes_it(self):
        a = self.agent()
        run = a.run("-install", "-service", self.dev.url, "-token", "ab-cd", timeout=120)
        self.assertEqual(run.code, 0, run.err + service_log())
        self.assertIn("[INFO] Installation successful", run.err)

        self.assertTrue((INSTALL_DIR / "agent.json").is_file())
        self.assertEqual((INSTALL_DIR / "Stelvikd.exe").read_bytes(), a.exe.read_bytes())
        # The installation wrote nothing in its temporary folder: its log is
        # in the install folder.
        self.assertFalse(a.data_dir.exists())
        logs = "".join(p.read_text("utf-8", "replace") for p in (INSTALL_DIR / "log").glob("log*.txt"))
        self.assertIn("[INFO] Installation successful", logs)
        want = {"Description": DESCRIPTION, "DisplayName": "Halvane Stelvik",
                "ImagePath": f'"{DAEMON_PATH}"', "Start": "0x2", "Type": "0x10"}
        reg = registration() or {}
        self.assertEqual({k: reg.get(k) for k in want}, want)
        # The Event Log source, with the message table of the installed
        # service executable: every event's message is there.
        self.assertEqual(event_source(), {"EventMessageFile": ("REG_EXPAND_SZ", DAEMON_PATH),
                                          "TypesSupported": ("REG_DWORD", "0x7")})
        code, out = wine(EVENT_PROBE, DAEMON_PATH)
        self.assertEqual(code, 0, out)
        shown = [line.split(" ", 1) for line in out.splitlines()]
        self.assertTrue(shown, out)
        self.assertEqual([text for _, text in shown], [f"probe {i}" for i, _ in shown])

        # The service process renews its key, checks for a release, then
        # holds the channel and answers on it.
        try:
            conn = self.dev.wait_for_connection(timeout=60)["id"]
        except TimeoutError:
            self.fail(f"no channel from the service within 60 s; service log:\n{service_log()}")
        self.dev.send_command(0, 71, {}, conn=conn)
        reply = self.dev.wait_for_reply(71, timeout=60)
        self.assertEqual(reply, {"cmd": 0, "data": {"tag": "stable", "version": VERSION},
                                 "replyTo": 71}, service_log())
        self.assertTrue(running_processes(DAEMON_PATH), service_log())
        log = service_log()
        self.assertIn(f"[INFO] Service started at version {VERSION}", log)
        rotated = log.find("[INFO] Access key rotated successfully")
        checked = log.find("[INFO] No updates found")
        self.assertTrue(0 <= rotated < checked, log)
        self.assertEqual(service_state()[0], "4", log)

        code, _ = wine("sc", "stop", SERVICE)
        self.assertEqual(code, 0)
        self.wait_for(lambda: service_state()[0] == "1", "service not stopped")
        self.assertEqual(service_state()[1], "0")
        self.wait_for(lambda: not running_processes(DAEMON_PATH), "service process still there")
        self.dev.wait_for_close(conn, timeout=30)
        self.assertIn("[INFO] Service stopped", service_log())

        run = a.run("-uninstall", timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("[INFO] Uninstallation successful", run.err)
        self.assertIsNone(registration())
        self.assertIsNone(event_source())
        self.assertFalse(INSTALL_DIR.exists())

    def test_install_without_a_token_or_an_installed_identity_exits_511(self):
        # An identity in the installer's temporary agent data folder is not
        # one to install: any account can write that folder of LocalSystem.
        a = self.agent()
        a.data_dir.mkdir(parents=True)
        (a.data_dir / "agent.json").write_bytes(b"an identity from elsewhere")
        run = a.run("-install", timeout=120)
        self.assertEqual(run.code, 511, run.err)
        self.assertIn(
            "[ERROR] Configuration file does not exist and no token or service URL "
            "provided. Please run the agent with the install option.\n", run.err)
        self.assertFalse(INSTALL_DIR.exists())
        self.assertIsNone(registration())

    def test_uninstall_without_an_installation_logs_and_succeeds(self):
        run = self.agent().run("-uninstall", timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("[ERROR] failed to stop service: exit status ", run.err)
        self.assertIn("[ERROR] failed to delete service: exit status ", run.err)
        self.assertNotIn("failed to remove target directory", run.err)
        self.assertIn("[INFO] Uninstallation successful", run.err)

    def test_uninstall_from_a_folder_others_may_change_writes_no_log_through_it(self):
        """An administrator's removal from a folder where another account made
        a folder named Stelvikd.exe and a "log" link: that folder is not
        installed mode for a privileged run, so its log goes to standard
        error alone, never through the link. (Wine runs everything as one
        account: a folder that everyone may change stands for one that
        another account made; a host symbolic link for a junction.)"""
        a = self.agent()
        (a.dir / "Stelvikd.exe").mkdir()
        outside = self.root / "outside"
        outside.mkdir()
        (outside / "log.txt").write_text("kept\n")
        (a.dir / "log").symlink_to(outside, target_is_directory=True)
        a.dir.chmod(0o777)
        self.assertNotEqual(others_rights(a.dir), [])
        run = a.run("-uninstall", timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("[INFO] Uninstallation successful", run.err)
        self.assertNotIn("Log initialized", run.err)
        self.assertIn("[WARN] Stelvikd.exe stands beside this executable, but a run with "
                      "administrator or system rights is not in installed mode here: "
                      "S-1-1-0 may change it", run.err)
        self.assertEqual(sorted(p.name for p in outside.iterdir()), ["log.txt"])
        self.assertEqual((outside / "log.txt").read_text(), "kept\n")
        self.assertFalse(a.data_dir.exists())

    def test_a_registered_service_fails_installation_and_stays_as_it_was(self):
        code, _ = wine("sc", "create", SERVICE, "binPath=", r"C:\other\agent.exe",
                       "DisplayName=", "Other")
        self.assertEqual(code, 0)
        before = registration()
        a = self.agent()
        # Wine keeps no events: its ReportEventW prints an error event's
        # text on the eventlog debug channel, which this run turns on.
        run = a.run("-install", "-service", self.dev.url, "-token", "ab-cd", timeout=120,
                    env={"WINEDEBUG": "-all,err+eventlog"})
        self.assertEqual(run.code, 100, run.err)
        self.assertIn("[ERROR] Installation failed: failed to create Windows service: "
                      "exit status ", run.err)
        self.assertIn(':err:eventlog:ReportEventW L"Installation failed: failed to create '
                      'Windows service: exit status ', run.err)
        self.assertFalse(INSTALL_DIR.exists())
        self.assertIsNone(event_source())
        self.assertEqual(registration(), before)
        self.assertEqual(before["ImagePath"], r"C:\other\agent.exe")
        # The identity enrolled into the folder went with it; nothing was
        # written in the temporary folder.
        self.assertFalse(a.data_dir.exists())

    def test_a_renamed_installer_in_installed_mode_locks_the_folder_and_uninstalls_from_it(self):
        # A browser's copy of the installer, beside a service executable: it
        # enrols straight into the install folder, like any installer.
        a = self.agent(name="Stelvik (1).exe", installed=True)
        # An install folder left open, with a DLL that the service would load.
        (INSTALL_DIR / "log").mkdir(parents=True)
        (INSTALL_DIR / "log" / "old.txt").write_text("left from before")
        (INSTALL_DIR / "version.dll").write_bytes(b"planted")
        for p in (INSTALL_DIR, INSTALL_DIR / "log", INSTALL_DIR / "log" / "old.txt"):
            p.chmod(0o777)

        run = a.run("-install", "-service", self.dev.url, "-token", "ab-cd", timeout=120)
        self.assertEqual(run.code, 0, run.err + service_log())
        self.assertIn("[INFO] Installation successful", run.err)
        self.assertIn(r"[WARN] Removed C:\Program Files\Halvane\version.dll", run.err)
        self.assertFalse((INSTALL_DIR / "version.dll").exists())
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            self.assertEqual((INSTALL_DIR / name).read_bytes(), a.exe.read_bytes(), name)
        # The identity is in the install folder only; no side file is left.
        # (The service may have started already: what it makes is not the
        # installation's, and the side file of its key renewal lives only
        # while it writes, so the listing is taken again until that is done.)
        self.assertFalse((a.dir / "agent.json").exists())

        def listing():
            return sorted(p.name for p in INSTALL_DIR.iterdir()
                          if p.name not in ("healthy.txt", "status.json", "temp"))
        end = time.monotonic() + 15
        while any(n.endswith(".tmp") for n in listing()) and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(listing(), ["Stelvik.exe", "Stelvikd.exe", "agent.json", "log"])
        self.assertEqual(registration()["ImagePath"], f'"{DAEMON_PATH}"')
        # Read back: the identity is for SYSTEM and Administrators only;
        # others may read and run the folder and what it held, no more.
        config = INSTALL_DIR / "agent.json"
        self.assertEqual(others_rights(config), [], oct(config.stat().st_mode))
        for p in (INSTALL_DIR, INSTALL_DIR / "log", INSTALL_DIR / "log" / "old.txt"):
            self.assertLessEqual(set(others_rights(p)), {"0x1200a9"}, p)

        # The service runs in the service role and answers.
        try:
            conn = self.dev.wait_for_connection(timeout=60)["id"]
        except TimeoutError:
            self.fail(f"no channel from the service within 60 s; service log:\n{service_log()}")
        self.dev.send_command(0, 73, {}, conn=conn)
        self.assertEqual(self.dev.wait_for_reply(73, timeout=60)["replyTo"], 73, service_log())

        # Removal from inside the folder: the running Stelvik.exe and its
        # open log cannot go now, and the log says what the restart removes.
        run = a.run("-uninstall", program=BINARY_PATH, timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIsNone(registration())
        lines = [line for line in run.err.splitlines()
                 if "target directory" in line or "next restart" in line
                 or "please reboot" in line or "may still be in use" in line]
        self.assertEqual([l.split("] ")[0].split("[")[-1] for l in lines],
                         ["ERROR", "WARN", "WARN", "INFO"], run.err)
        self.assertTrue(lines[2].endswith(r"C:\Program Files\Halvane"), run.err)
        self.assertIn(r"C:\Program Files\Halvane\log\log.txt", lines[2])
        self.assertIn("[INFO] Uninstallation successful", run.err)
        self.assertIn(r"C:\Program Files\Halvane\log\log.txt", pending_removals())
        self.assertFalse((INSTALL_DIR / "Stelvikd.exe").exists())


class ServiceByHandTest(AgentTestCase):
    def test_the_service_executable_in_a_console_answers_and_stops_on_ctrl_c(self):
        with DevServiceProcess(tokens=["ab-cd"]) as dev:
            a = self.agent(installed=True)
            a.start("-service", dev.url, "-token", "ab-cd")  # enrols in the folder
            first = dev.wait_for_connection(timeout=60)["id"]
            a.stop()

            daemon = a.dir / "Stelvikd.exe"
            a.start(program=win_path(daemon))
            self.addCleanup(a.stop)
            conn = dev.wait_for_connection(after=first, timeout=60)["id"]
            dev.send_command(0, 72, {}, conn=conn)
            m, _ = dev.wait_for_message(lambda m, v: isinstance(v, dict)
                                        and v.get("replyTo") == 72, conn=conn, timeout=60)
            self.assertEqual(m["text"], VERSION_REPLY % "72")
            a.wait_for_stderr("[INFO] Access key rotated successfully")

            a.send_ctrl_c(daemon)
            try:
                a.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.fail("no end within 30 s of Ctrl+C:\n" + a.stderr_so_far())
            run = a.stop()
            self.assertEqual(run.code, 0, run.err)


if __name__ == "__main__":
    unittest.main()
