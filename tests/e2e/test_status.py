"""`Stelvik.exe -status [-json]`: the installed agent's health as the
service manager and the service's own status file tell it, with no
service, with the service connected, and with its web service gone."""

import json
import time
import unittest

from harness import VERSION, AgentTestCase, DevServiceProcess
from test_service import (INSTALL_DIR, SERVICE, others_rights, remove_service, service_log,
                          service_state, wine)

NOT_HEALTHY = 3
INSTALL_FOLDER = r"C:\Program Files\Halvane"
# Users' and Everyone's rights on what the install folder passes on.
READ_AND_EXECUTE = "0x1200a9"


class StatusTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        remove_service()
        self.addCleanup(remove_service)
        self.cli = self.agent()

    def status(self):
        """-status -json and -status; returns the parsed object, the text
        and the exit code, after checking that both agree."""
        run = self.cli.run("-status", "-json")
        try:
            report = json.loads(run.out)
        except ValueError:
            self.fail(f"-status -json printed no JSON object: {run.out!r} {run.err}")
        text = self.cli.run("-status")
        self.assertEqual(text.code, run.code, text.out + run.out)
        self.assertEqual(run.code, 0 if report["healthy"] else NOT_HEALTHY, run.out)
        self.assertEqual(text.out.startswith("Stelvik agent: healthy\n"), report["healthy"],
                         text.out)
        # A read-only look: no log, no temporary folder, no line on stderr.
        self.assertEqual(run.err + text.err, "")
        self.assertFalse(self.cli.data_dir.exists())
        return report, text.out, run.code

    def wait_for_status(self, condition, what, timeout=90):
        end = time.monotonic() + timeout
        while True:
            report, text, code = self.status()
            if condition(report):
                return report, text, code
            if time.monotonic() > end:
                self.fail(f"{what} within {timeout} s: {report}\n{text}\nservice log:\n"
                          f"{service_log()}")
            time.sleep(0.5)

    def test_without_a_service(self):
        report, text, code = self.status()
        self.assertEqual(code, NOT_HEALTHY)
        self.assertFalse(report["healthy"])
        self.assertEqual(report["problem"], 'the service "Stelvik" is not installed')
        self.assertFalse(report["service_installed"])
        self.assertIsNone(report["service_state"])
        self.assertFalse(report["channel_open"])
        self.assertIsNone(report["agent_id"])
        self.assertEqual(report["install_folder"], INSTALL_FOLDER)
        self.assertEqual(report["log_folder"], INSTALL_FOLDER + r"\log")
        self.assertTrue(text.startswith('Stelvik agent: NOT HEALTHY: the service "Stelvik" is '
                                        "not installed\n"), text)
        self.assertIn("Service \"Stelvik\":   not installed", text)

    def test_connected_service_then_its_web_service_down(self):
        dev = DevServiceProcess(tokens=["ab-cd"]).start()
        self.addCleanup(dev.stop)
        run = self.cli.run("-install", "-service", dev.url, "-token", "ab-cd", timeout=120)
        self.assertEqual(run.code, 0, run.err + service_log())
        try:
            dev.wait_for_connection(timeout=60)
        except TimeoutError:
            self.fail(f"no channel from the service within 60 s; service log:\n{service_log()}")

        report, text, code = self.wait_for_status(
            lambda r: r["channel_open"] and r["update_checked_at"], "no open channel shown")
        self.assertEqual(code, 0, text)
        (agent,) = dev.agents()
        want = {"healthy": True, "problem": None, "service_installed": True,
                "service_state": "running", "installed_version": VERSION,
                "running_version": VERSION, "agent_id": agent["id"], "service_url": dev.url,
                "proxy": "", "channel_error": None, "update_outcome": "no update",
                "held_back_release": None, "status_file": INSTALL_FOLDER + r"\status.json"}
        self.assertEqual({k: report.get(k) for k in want}, want, text)
        self.assertGreater(report["service_process_id"], 0)
        for stamp in ("service_started_at", "channel_opened_at", "key_renewed_at",
                      "update_checked_at", "status_written_at"):
            self.assertRegex(report[stamp] or "", r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", stamp)
        for line in (f"Installed version:   {VERSION}", f"Agent id:            {agent['id']}",
                     f"Web service:         {dev.url}", "Proxy:               none (direct)",
                     f"Channel:             open since {report['channel_opened_at']}",
                     f"Logs:                {INSTALL_FOLDER}\\log"):
            self.assertIn(line, text)
        # The file the service keeps: small, without its key, and readable
        # by Users, who may not change it.
        status_file = (INSTALL_DIR / "status.json").read_bytes()
        self.assertEqual(others_rights(INSTALL_DIR / "status.json"), [READ_AND_EXECUTE])
        self.assertLess(len(status_file), 16 * 1024)
        keys = [t["key"] for a in dev.agents() for t in a["tokens"]]
        self.assertTrue(keys)
        for key in keys:
            self.assertNotIn(key.encode(), status_file)

        # The web service goes: the channel closes and says why; a channel
        # that opened minutes ago is still a healthy agent reconnecting.
        dev.stop()
        report, text, code = self.wait_for_status(
            lambda r: not r["channel_open"] and r["channel_error"], "no closed channel shown")
        self.assertTrue(report["healthy"], text)
        self.assertEqual(code, 0)
        self.assertIsNotNone(report["channel_failed_at"])
        self.assertIn("Last channel failure: " + report["channel_failed_at"], text)

        # A service started while its web service is away has not opened its
        # channel: not healthy, and the reason is shown.
        first_pid = report["service_process_id"]
        wine("sc", "stop", SERVICE)
        end = time.monotonic() + 30
        while service_state()[0] != "1" and time.monotonic() < end:
            time.sleep(0.2)
        end = time.monotonic() + 30
        while wine("sc", "start", SERVICE)[0] != 0 and time.monotonic() < end:
            time.sleep(0.5)
        report, text, code = self.wait_for_status(
            lambda r: r["service_process_id"] not in (0, first_pid) and r["channel_error"]
            and r["channel_failed_at"] and r["update_checked_at"],
            "no failure of the restarted service shown")
        self.assertEqual(code, NOT_HEALTHY, text)
        self.assertFalse(report["channel_open"])
        self.assertIsNone(report["channel_opened_at"])
        self.assertEqual(report["problem"],
                         "the channel has not opened since the service started: "
                         + report["channel_error"])
        self.assertTrue(report["update_outcome"].startswith("failed: "), report)
        self.assertTrue(text.startswith("Stelvik agent: NOT HEALTHY: the channel has not "
                                        "opened since the service started: "), text)
        self.assertIn("closed, not opened since the service started", text)


if __name__ == "__main__":
    unittest.main()
