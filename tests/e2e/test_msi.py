"""The agent's Windows Installer package under Wine's msiexec and service
manager: the refusals of a missing token or a malformed address, a failed
enrolment, a silent installation with properties, the same package again,
an upgrade to the next version's package that keeps the identity, and the
removal."""

import hashlib
import json
import os
import shutil
import time
import unittest
from pathlib import Path

from harness import (EXE, PREFIX, VERSION, AgentTestCase, DevServiceProcess, agent_temp_entries,
                     win_path, zip_bytes)
from test_identity import config_text, seal, unseal
from test_signing import OSSLSIGNCODE, make_certificate, sign
from test_service import (DAEMON_PATH, EVENT_SOURCE_KEY, INSTALL_DIR, event_source, registration,
                          remove_service, running_processes, service_log, service_state, wine)

MSI = Path(os.environ["STELVIK_MSI"])
RELEASE_MSI = Path(os.environ["STELVIK_RELEASE_MSI"])
RELEASE_EXE = Path(os.environ["STELVIK_RELEASE_EXE"])
RELEASE_VERSION = os.environ["STELVIK_RELEASE_VERSION"]
MSIEXEC = r"C:\windows\system32\msiexec.exe"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
OWNER_KEY = r"HKLM\Software\Halvane"
SETUP_DIR = Path(PREFIX) / "drive_c" / "Program Files" / "Stelvik Setup"
REGISTER = "/agent/api/1.0/agent/register"
# Windows Installer's failure code for a refused or failed installation. A
# failing custom action (here the agent's own installation, which exits 100
# when its enrolment fails) gives 1603 on Windows; Wine 8 reports 1627
# (ERROR_FUNCTION_FAILED) for it instead, after the same rollback.
INSTALL_FAILURE = 1603
ACTION_FAILURE = (1603, 1627)


def programs_entries():
    """The installed-programs entries named Stelvik: {key: {value: data}}."""
    _, out = wine("reg", "query", UNINSTALL_KEY, "/s")
    entries, key = {}, None
    for line in out.splitlines():
        if line.startswith("HKEY_"):
            key, values = line.strip(), {}
            entries[key] = values
        elif key and line.strip():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                entries[key][parts[0]] = parts[2] if len(parts) > 2 else ""
    return {k: v for k, v in entries.items() if v.get("DisplayName") == "Stelvik"}


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def installed_state():
    """What an installation consists of, to compare before and after."""
    files = {}
    for name in ("Stelvikd.exe", "Stelvik.exe", "agent.json"):
        p = INSTALL_DIR / name
        files[name] = (digest(p), p.stat().st_mtime_ns) if p.exists() else None
    return {"files": files, "service": registration(), "programs": programs_entries()}


def package_agent_log(test_root):
    """The log of the agent that the package's action ran for an upgrade:
    the newest log file of the prefix or the test's folder that holds it."""
    found = []
    for root in (Path(PREFIX) / "drive_c", Path(test_root)):
        for p in root.glob("**/log/log*.txt"):
            try:
                text = p.read_text("utf-8", "replace")
                if "Upgrading the installed agent" in text:
                    found.append((p.stat().st_mtime, text))
            except OSError:
                continue
    return max(found)[1] if found else "(no log of the package's upgrade)"


def remove_packages():
    """Removes every Stelvik package, then whatever the test left."""
    for key in programs_entries():
        wine(MSIEXEC, "/x", key.rsplit("\\", 1)[-1], "/qn", timeout=300)
    remove_service()
    shutil.rmtree(SETUP_DIR, ignore_errors=True)
    wine("reg", "delete", OWNER_KEY, "/f")


class MsiTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        remove_packages()
        self.addCleanup(remove_packages)
        self.dev = DevServiceProcess(tokens=["ab-cd"]).start()
        self.addCleanup(self.dev.stop)
        self.runner = self.agent()
        self.logs = 0

    def msiexec(self, *args):
        """Runs msiexec with a verbose log; returns its exit code and log."""
        self.logs += 1
        log = self.root / f"msiexec-{self.logs}.log"
        run = self.runner.run(*args, "/l*v", win_path(log), program=MSIEXEC, timeout=300)
        text = log.read_bytes().decode("utf-16" if log.read_bytes()[:2] == b"\xff\xfe"
                                       else "utf-8", "replace") if log.exists() else ""
        return run.code, text + run.err

    def assert_nothing_installed(self, log):
        self.assertIsNone(registration(), log)
        self.assertFalse(INSTALL_DIR.exists(), log)
        self.assertEqual(programs_entries(), {}, log)
        # Wine 8 leaves the empty "Stelvik Setup" after a removal (it ignores
        # the package's RemoveFile row); no file may stay in it.
        left = [p for p in SETUP_DIR.rglob("*") if p.is_file()] if SETUP_DIR.exists() else []
        self.assertEqual(left, [], log)

    def assert_token_hidden(self, log):
        """The token stays out of the log on Windows: the installation's
        command line (hidden target) is never logged, and TOKEN is a hidden
        property. Wine 8's closing dump of every property ignores
        MsiHiddenProperties, so only the declaration can be checked here."""
        self.assertNotIn('-token "', log)
        self.assertIn("MsiHiddenProperties = TOKEN", log)

    def channel_version(self, after, msg_id):
        """The version that the service's new channel connection reports,
        and that connection's agent."""
        try:
            conn = self.dev.wait_for_connection(after=after, timeout=90)
        except TimeoutError:
            self.fail(f"no channel from the service within 90 s; service log:\n{service_log()}")
        self.dev.send_command(0, msg_id, {}, conn=conn["id"])
        reply = self.dev.wait_for_reply(msg_id, timeout=60)
        return reply["data"]["version"], conn["agent_id"]

    def test_refusals_install_reinstall_upgrade_and_removal(self):
        url = self.dev.url
        # Refused before any change, each with its message in the log.
        refusals = [
            ([f"SERVICE_URL={url}"], "TOKEN (the enrolment token) is required"),
            (["TOKEN=ab-cd"], "SERVICE_URL must be the absolute address of the web service"),
            (["SERVICE_URL=ftp://127.0.0.1/", "TOKEN=ab-cd"],
             'SERVICE_URL must be the absolute address of the web service, starting with '
             'https:// or http:// (got "ftp://127.0.0.1/")'),
        ]
        for props, message in refusals:
            code, log = self.msiexec("/i", win_path(MSI), "/qn", *props)
            self.assertEqual(code, INSTALL_FAILURE, f"{props}:\n{log}")
            self.assertIn(message, log, props)
            self.assert_nothing_installed(log)

        # An enrolment that the web service refuses fails the package, which
        # leaves nothing installed.
        code, log = self.msiexec("/i", win_path(MSI), "/qn", f"SERVICE_URL={url}",
                                 "TOKEN=not-a-token")
        self.assertIn(code, ACTION_FAILURE, log)
        self.assertIn("AgentInstall", log)
        self.assert_nothing_installed(log)
        self.assert_token_hidden(log)
        self.assertEqual(self.dev.agents(), [])

        # A silent installation with properties: the agent's own installation
        # enrols, places its files and starts the service.
        after = max([c["id"] for c in self.dev.connections()] or [0])
        code, log = self.msiexec("/i", win_path(MSI), "/qn", f"SERVICE_URL={url}",
                                 "TOKEN=ab-cd")
        self.assertEqual(code, 0, log + service_log())
        self.assert_token_hidden(log)
        reg = registration() or {}
        self.assertEqual((reg.get("ImagePath"), reg.get("Start")), (f'"{DAEMON_PATH}"', "0x2"))
        self.assertEqual(digest(INSTALL_DIR / "Stelvikd.exe"), digest(self.runner.exe))
        version, agent_id = self.channel_version(after, 81)
        self.assertEqual(version, VERSION)
        agents = self.dev.agents()
        self.assertEqual([a["id"] for a in agents], [agent_id])
        entries = programs_entries()
        self.assertEqual([(e.get("Publisher"), e.get("DisplayVersion")) for e in entries.values()],
                         [("Halvane", VERSION)], entries)

        # The same package again changes nothing and succeeds.
        before = installed_state()
        code, log = self.msiexec("/i", win_path(MSI), "/qn", f"SERVICE_URL={url}",
                                 "TOKEN=ab-cd")
        self.assertEqual(code, 0, log)
        self.assertEqual(installed_state(), before)
        self.assertEqual(service_state()[0], "4", service_log())

        # The next version's package, without a token: the agent is upgraded
        # in place and keeps its identity.
        after = max(c["id"] for c in self.dev.connections())
        enrolments = len(self.dev.requests(path=REGISTER))
        code, log = self.msiexec("/i", win_path(RELEASE_MSI), "/qn")
        self.assertEqual(code, 0, log + service_log())
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            self.assertEqual(digest(INSTALL_DIR / name), digest(RELEASE_EXE), name)
        # The identity is the enrolled one (a service start renews its
        # access key, so agent.json itself is written again).
        version, upgraded_id = self.channel_version(after, 82)
        self.assertEqual((version, upgraded_id), (RELEASE_VERSION, agent_id))
        self.assertEqual(len(self.dev.requests(path=REGISTER)), enrolments)
        self.assertEqual(len(self.dev.agents()), 1)
        entries = programs_entries()
        self.assertEqual([e.get("DisplayVersion") for e in entries.values()],
                         [RELEASE_VERSION], entries)
        self.assertEqual([p.name for p in SETUP_DIR.iterdir()], [RELEASE_VERSION])

        # Removal: the machine is as before.
        code, log = self.msiexec("/x", win_path(RELEASE_MSI), "/qn")
        self.assertEqual(code, 0, log)
        self.assert_nothing_installed(log)
        end = time.monotonic() + 30
        while running_processes(DAEMON_PATH) and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(running_processes(DAEMON_PATH), [])

    def test_an_identity_planted_in_a_temporary_folder_is_never_installed(self):
        # Another web service's identity, sealed for this machine (the key
        # comes from MachineGuid, which every account can read), waits in
        # every temporary agent data folder the package's action could use:
        # the installing account's, the system's and the action's own.
        other = DevServiceProcess(tokens=["zz-zz"]).start()
        self.addCleanup(other.stop)
        planted = dict(other.create_agent(), service_url=other.url, tag="stable")
        temps = [self.runner.temp, Path(PREFIX) / "drive_c" / "windows" / "temp",
                 *Path(PREFIX).glob("drive_c/users/*/Temp")]
        for temp in temps:
            (temp / "Halvane-Stelvik").mkdir(parents=True, exist_ok=True)
            seal(temp / "Halvane-Stelvik" / "agent.json", config_text(planted))
            self.addCleanup(shutil.rmtree, temp / "Halvane-Stelvik", ignore_errors=True)
        before = agent_temp_entries(self.runner.temp)

        # The package enrols with its own token at its own address.
        code, log = self.msiexec("/i", win_path(MSI), "/qn", f"SERVICE_URL={self.dev.url}",
                                 "TOKEN=ab-cd")
        self.assertEqual(code, 0, log + service_log())
        installed = json.loads(unseal(INSTALL_DIR / "agent.json"))
        self.assertEqual(installed["service_url"], self.dev.url)
        self.assertEqual([a["id"] for a in self.dev.agents()], [installed["id"]])
        self.assertNotEqual(installed["id"], planted["id"])
        self.assertEqual(self.channel_version(0, 83)[1], installed["id"])
        self.assertEqual(other.requests(prefix="/agent/"), [])
        # Nothing was read, written or removed in the temporary folders.
        self.assertEqual(agent_temp_entries(self.runner.temp), before, log)

        # The removal leaves them as they were too.
        code, log = self.msiexec("/x", win_path(MSI), "/qn")
        self.assertEqual(code, 0, log)
        self.assert_nothing_installed(log)
        self.assertEqual(agent_temp_entries(self.runner.temp), before, log)
        for temp in temps:
            self.assertEqual(json.loads(unseal(temp / "Halvane-Stelvik" / "agent.json"))["id"],
                             planted["id"])

    def install_older_package(self):
        code, log = self.msiexec("/i", win_path(MSI), "/qn", f"SERVICE_URL={self.dev.url}",
                                 "TOKEN=ab-cd")
        self.assertEqual(code, 0, log + service_log())
        self.channel_version(0, 90)

    def test_upgrade_while_a_release_is_offered_ends_at_the_packages_version(self):
        self.install_older_package()
        # Installed before the agent had an event source: the upgrade
        # registers it.
        self.assertEqual(wine("reg", "delete", EVENT_SOURCE_KEY, "/f")[0], 0)
        self.assertIsNone(event_source())
        # The web service offers the older release: the upgraded service
        # finds it at its start, while the package still watches it. It
        # must not hand over to its updater then, which would take the
        # machine back under the package.
        self.dev.add_release(VERSION, data=zip_bytes([("Stelvik.exe", EXE.read_bytes())]))
        after = max(c["id"] for c in self.dev.connections())
        code, log = self.msiexec("/i", win_path(RELEASE_MSI), "/qn")
        self.assertEqual(code, 0, log + service_log())
        self.assertIn("Another run is changing the install folder: not updating now, going "
                      "on at version " + RELEASE_VERSION, service_log())
        self.assertEqual(self.channel_version(after, 91)[0], RELEASE_VERSION)
        # What msiexec registered is what runs.
        self.assertEqual([e.get("DisplayVersion") for e in programs_entries().values()],
                         [RELEASE_VERSION])
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            self.assertEqual(digest(INSTALL_DIR / name), digest(RELEASE_EXE), name)
        self.assertFalse((INSTALL_DIR / "Stelvik-update.exe").exists())
        self.assertEqual(event_source(), {"EventMessageFile": ("REG_EXPAND_SZ", DAEMON_PATH),
                                          "TypesSupported": ("REG_DWORD", "0x7")})

    def test_rolled_back_upgrade_fails_the_package_and_the_previous_agent_runs(self):
        self.install_older_package()
        # A folder in the place of the health mark: the new service cannot
        # show that it is healthy, so the upgrade is rolled back after its
        # watch (2 minutes).
        (INSTALL_DIR / "healthy.txt").unlink(missing_ok=True)
        (INSTALL_DIR / "healthy.txt").mkdir()
        after = max(c["id"] for c in self.dev.connections())
        code, log = self.msiexec("/i", win_path(RELEASE_MSI), "/qn")
        self.assertIn(code, ACTION_FAILURE, log + service_log())
        self.assertIn("AgentInstall", log)
        agent_log = package_agent_log(self.root)
        self.assertIn("[WARN] Release %s was rolled back to %s" % (RELEASE_VERSION, VERSION),
                      agent_log)
        self.assertIn("[ERROR] Installation failed: release %s rolled back: " % RELEASE_VERSION,
                      agent_log)
        self.assertNotIn("Installation successful", agent_log.split("Upgrading the installed")[-1])
        agent_log += service_log()
        # The previous agent runs, whole, and answers at its version.
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            self.assertEqual(digest(INSTALL_DIR / name), digest(EXE), name)
        self.assertEqual(service_state()[0], "4", agent_log)
        self.assertEqual(self.channel_version(after, 92)[0], VERSION)
        # Windows Installer keeps the previous package registered after a
        # failed upgrade. Wine 8's rollback of the failed upgrade removes
        # that registration instead: no entry of the new version may stay,
        # and an entry that Wine kept must be the previous one.
        self.assertIn([e.get("DisplayVersion") for e in programs_entries().values()],
                      ([VERSION], []))

    @unittest.skipUnless(OSSLSIGNCODE and shutil.which("openssl"), "no osslsigncode or openssl")
    def test_signed_agent_refuses_an_unsigned_package(self):
        self.install_older_package()
        # The installed agent signed, as a signed build's package leaves it.
        cert, key, _ = make_certificate(self.root / "cert")
        self.assertEqual(wine("sc", "stop", "Stelvik")[0], 0)
        end = time.monotonic() + 60
        while service_state()[0] != "1" and time.monotonic() < end:
            time.sleep(0.2)
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            sign(INSTALL_DIR / name, (cert, key))
        signed = {name: digest(INSTALL_DIR / name) for name in ("Stelvikd.exe", "Stelvik.exe")}
        after = max(c["id"] for c in self.dev.connections())
        self.assertEqual(wine("sc", "start", "Stelvik")[0], 0)
        self.assertEqual(self.channel_version(after, 93)[0], VERSION)
        connected = max(c["id"] for c in self.dev.connections())

        code, log = self.msiexec("/i", win_path(RELEASE_MSI), "/qn")
        self.assertIn(code, ACTION_FAILURE, log + service_log())
        agent_log = package_agent_log(self.root)
        self.assertIn("[ERROR] Installation failed: release signature check failed: the release "
                      "is not signed (the running agent is signed by \"CN=Stelvik Test Signing, "
                      "O=Halvane\")", agent_log)
        # Refused before the service was touched: its channel never closed.
        self.assertEqual(max(c["id"] for c in self.dev.connections()), connected, agent_log)
        self.assertEqual(service_state()[0], "4", agent_log)
        self.assertEqual({name: digest(INSTALL_DIR / name) for name in signed}, signed)
        self.assertEqual(self.channel_version(connected - 1, 94)[0], VERSION)

    def test_repair_and_removal_after_the_agent_updated_itself(self):
        code, log = self.msiexec("/i", win_path(MSI), "/qn", f"SERVICE_URL={self.dev.url}",
                                 "TOKEN=ab-cd")
        self.assertEqual(code, 0, log + service_log())
        # The agent updates itself to the next version, as its updater
        # would: the service's executables are replaced under the package.
        self.assertEqual(wine("sc", "stop", "Stelvik")[0], 0)
        end = time.monotonic() + 30
        while running_processes(DAEMON_PATH) and time.monotonic() < end:
            time.sleep(0.2)
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            shutil.copy(RELEASE_EXE, INSTALL_DIR / name)
        self.assertEqual(wine("sc", "start", "Stelvik")[0], 0, service_log())

        # A repair of the package puts back only its own copy, never the
        # older executable over the agent's. (REINSTALL is what msiexec /f
        # sets; Wine 8's msiexec refuses /f with a package's path.)
        code, log = self.msiexec("/i", win_path(MSI), "/qn", "REINSTALL=ALL",
                                 "REINSTALLMODE=vamus")
        self.assertEqual(code, 0, log)
        for name in ("Stelvikd.exe", "Stelvik.exe"):
            self.assertEqual(digest(INSTALL_DIR / name), digest(RELEASE_EXE), name)

        # Removal takes the updated agent away too.
        code, log = self.msiexec("/x", win_path(MSI), "/qn")
        self.assertEqual(code, 0, log)
        self.assert_nothing_installed(log)


if __name__ == "__main__":
    unittest.main()
