"""The executable's start-up, roles, command line and logs under Wine."""

import os
import re
import unittest

from harness import VERSION, AgentTestCase, win_path
from test_service import others_rights

UNELEVATED = os.environ.get("STELVIK_UNELEVATED")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

# Written out by hand from the option table: the listing is part of the
# agent's interface and must not drift with the code that makes it.
USAGE_BODY = (
    "  -diagnostics string\n"
    "    \twrite a support bundle to this ZIP file (needs administrator rights)\n"
    "  -g string\n"
    "    \tagent tag (shorthand) (default \"stable\")\n"
    "  -i\tinstall agent if not present (shorthand)\n"
    "  -install\n"
    "    \tinstall agent if not present\n"
    "  -json\n"
    "    \twith -status: print one JSON object\n"
    "  -log-level int\n"
    "    \tset log level (0=DEBUG, 1=INFO, 2=WARN, 3=ERROR) (default 1)\n"
    "  -package\n"
    "    \twith -install: as the MSI package runs it, an installed agent is upgraded in place\n"
    "  -s string\n"
    "    \tweb service URL (shorthand)\n"
    "  -service string\n"
    "    \tweb service URL\n"
    "  -status\n"
    "    \tprint whether this machine's agent is healthy (exit code 0) or not (3)\n"
    "  -t string\n"
    "    \tauthentication token (shorthand)\n"
    "  -tag string\n"
    "    \tagent tag (default \"stable\")\n"
    "  -token string\n"
    "    \tauthentication token\n"
    "  -u\tuninstall agent if present (shorthand)\n"
    "  -uninstall\n"
    "    \tuninstall agent if present\n"
    "  -v\tprint version and exit (shorthand)\n"
    "  -version\n"
    "    \tprint version and exit\n"
)

INIT_LINE = STAMP + r"\[INFO\] Log initialized at .*\\log\\log\.txt\n"


def usage(agent):
    return f"Usage of {win_path(agent.exe)}:\n" + USAGE_BODY


class CommandLineTest(AgentTestCase):
    def test_help_prints_the_listing_and_exits_0(self):
        a = self.agent()
        for flag in ("-h", "--help", "-help"):
            r = a.run(flag)
            self.assertEqual(r.code, 0, flag)
            self.assertEqual(r.stdout, b"")
            # Before any log: the run does nothing, under any account.
            self.assertEqual(r.err, usage(a))
            self.assertFalse(a.data_dir.exists())

    def test_parse_errors_print_their_line_then_the_listing_and_exit_2(self):
        a = self.agent()
        cases = [
            (["-log-level", "x"], 'invalid value "x" for flag -log-level: parse error'),
            (["-log-level=99999999999999999999"],
             'invalid value "99999999999999999999" for flag -log-level: value out of range'),
            (["-nope"], "flag provided but not defined: -nope"),
            (["-service"], "flag needs an argument: -service"),
            (["-v=maybe"], 'invalid boolean value "maybe" for -v: parse error'),
            (["---v"], "bad flag syntax: ---v"),
        ]
        for args, line in cases:
            r = a.run(*args)
            self.assertEqual(r.code, 2, args)
            self.assertTrue(r.err.endswith(line + "\n" + usage(a)), r.err)
            self.assertNotIn(b"\r\n", r.stderr)

    def test_version_logs_start_up_then_prints_the_version(self):
        a = self.agent()
        r = a.run("-v")
        self.assertEqual(r.code, 0)
        self.assertEqual(r.stdout, VERSION.encode() + b"\n")
        self.assertRegex(r.err, "^" + INIT_LINE + STAMP
                         + r"\[INFO\] Log level updated to 1\n$")
        log = (a.data_dir / "log" / "log.txt").read_text()
        self.assertRegex(log, r"^" + STAMP + r"\S+\.cpp:\d+: \[INFO\] Log initialized at "
                         + re.escape(win_path(a.data_dir / "log" / "log.txt")) + "\n"
                         + STAMP + r"\S+\.cpp:\d+: \[INFO\] Log level updated to 1\n$")

    def test_version_wins_over_every_other_option(self):
        r = self.agent().run("-version", "-install", "-uninstall", "-s", "http://x", "-t", "y")
        self.assertEqual((r.code, r.stdout), (0, VERSION.encode() + b"\n"))

    def test_log_level_filters_both_sinks(self):
        a = self.agent()
        r = a.run("-log-level", "3", "-v")
        self.assertEqual(r.code, 0)
        self.assertNotIn("Log level updated", r.err)
        r = a.run("-log-level=0x2", "-s", "http://127.0.0.1:1")  # WARN: the 511 ERROR shows
        self.assertEqual(r.code, 511)
        self.assertNotIn("[INFO] Log level", r.err)
        self.assertIn("[ERROR] Configuration file does not exist", r.err)
        log = (a.data_dir / "log" / "log.txt").read_text()
        self.assertNotIn("Log level updated", log)
        self.assertIn("[ERROR] Configuration file does not exist", log)

    def test_without_configuration_or_enrolment_options_exits_511(self):
        a = self.agent()
        # (-install alone looks for an identity in the install folder, the
        # prefix's: test_service.py runs it.)
        for args in ([], ["-service", "http://127.0.0.1:1"],
                     ["word", "-install", "-t", "x", "-s", "y"]):
            r = a.run(*args)
            self.assertEqual(r.code, 511, args)
            self.assertIn(
                "[ERROR] Configuration file does not exist and no token or service URL "
                "provided. Please run the agent with the install option.\n", r.err)


class RoleTest(AgentTestCase):
    def test_service_name_without_configuration_exits_512(self):
        a = self.agent(name="Stelvikd.exe")
        r = a.run("-v", "-h")  # the service role never reads its command line
        self.assertEqual(r.code, 512)
        self.assertEqual(r.stdout, b"")
        self.assertRegex(r.err, STAMP + r"\[ERROR\] Agent is not registered\n$")
        # It is its own installed folder: the log lives beside it.
        self.assertIn("Agent is not registered", (a.dir / "log" / "log.txt").read_text())

    def test_updater_name_honours_version(self):
        r = self.agent(name="Stelvik-update.exe").run("-v")
        self.assertEqual((r.code, r.stdout), (0, VERSION.encode() + b"\n"))

    def test_role_names_ignore_letter_case_only(self):
        # Lower case is still the service role, which never reads its
        # command line and, unregistered, ends with 512.
        run = self.agent(name="stelvikd.exe").run("-v")
        self.assertEqual((run.code, run.stdout), (512, b""), run.err)
        self.assertIn("[ERROR] Agent is not registered", run.err)
        # Any other difference is the command-line role.
        a = self.agent(name="Stelvikd (1).exe", sub="b")
        self.assertEqual(a.run("-v").stdout, VERSION.encode() + b"\n")
        self.assertEqual(a.run().code, 511)


class LeftoverTest(AgentTestCase):
    """Temporary archives and extraction folders that a killed run left in
    the agent's own temporary folder go at the next start; the system
    temporary folder, which every account can write, is never touched."""

    LEFTOVERS = {"hs-package-123.zip": "file", "hs-update-45.zip": "file",
                 "hs-package-extract-678": "folder"}
    # Near misses: other names, or the right name on the wrong kind of entry.
    KEPT = {"hs-package-.zip": "file", "hs-package-12a.zip": "file",
            "hs-update-7.zip.part": "file", "hs-package-extract-9": "file",
            "hs-update-8.zip": "folder", "hs-package-extract-x1": "folder",
            "keep.txt": "file"}

    def place(self, folder, entries):
        for name, kind in entries.items():
            if kind == "folder":
                (folder / name / "sub").mkdir(parents=True)
                (folder / name / "sub" / "setup.txt").write_text("x")
            else:
                folder.mkdir(parents=True, exist_ok=True)
                (folder / name).write_text("x")

    def names(self, folder):
        return sorted(p.name for p in folder.iterdir() if p.name != "Halvane-Stelvik")

    def test_start_removes_leftovers_in_the_command_line_and_service_roles(self):
        for name, code in (("Stelvik.exe", 0), ("Stelvikd.exe", 512)):
            a = self.agent(name=name, sub=name)
            self.place(a.temp_files, {**self.LEFTOVERS, **self.KEPT})
            self.place(a.temp, self.LEFTOVERS)
            r = a.run("-v")
            self.assertEqual(r.code, code, r.err)
            self.assertEqual(self.names(a.temp_files), sorted(self.KEPT), r.err)
            self.assertEqual(self.names(a.temp), sorted(self.LEFTOVERS), r.err)
            removed = re.findall(r"\[INFO\] Removed leftover (.*)\n", r.err)
            self.assertEqual(sorted(removed),
                             sorted(win_path(a.temp_files / n) for n in self.LEFTOVERS), r.err)

    def test_links_in_leftovers_are_never_followed(self):
        # Links of the host, which Wine shows as reparse points in a listing
        # but follows on every open: what they point at must stay whole.
        a = self.agent()
        outside = a.root / "outside"
        (outside / "sub").mkdir(parents=True)
        (outside / "precious.txt").write_text("keep")
        (outside / "sub" / "deep.txt").write_text("keep too")
        before = sorted(str(p.relative_to(outside)) for p in outside.rglob("*"))
        t = a.temp_files
        (t / "hs-package-extract-501" / "inner").mkdir(parents=True)
        (t / "hs-package-extract-501" / "setup.txt").write_text("x")
        (t / "hs-package-extract-501" / "link").symlink_to(outside, target_is_directory=True)
        (t / "hs-package-extract-501" / "inner" / "link").symlink_to(
            outside / "sub", target_is_directory=True)
        (t / "hs-package-extract-501" / "inner" / "file-link").symlink_to(
            outside / "precious.txt")
        (t / "hs-package-extract-502").symlink_to(outside, target_is_directory=True)
        (t / "hs-package-503.zip").symlink_to(outside / "precious.txt")
        r = a.run("-v")
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(sorted(str(p.relative_to(outside)) for p in outside.rglob("*")),
                         before, r.err)
        self.assertEqual((outside / "precious.txt").read_text(), "keep", r.err)
        self.assertEqual((outside / "sub" / "deep.txt").read_text(), "keep too", r.err)
        # What the leftovers held themselves went.
        left = [os.path.join(d, f) for d, _, files in os.walk(t) for f in files
                if not os.path.islink(os.path.join(d, f))]
        self.assertEqual(left, [], r.err)

    def test_updater_leaves_them_to_the_service(self):
        a = self.agent(name="Stelvik-update.exe")
        self.place(a.temp_files, {**self.LEFTOVERS, **self.KEPT})
        r = a.run("-v")
        self.assertEqual(r.code, 0, r.err)
        self.assertEqual(self.names(a.temp_files), sorted({**self.LEFTOVERS, **self.KEPT}),
                         r.err)
        self.assertNotIn("Removed leftover", r.err)


class LayoutTest(AgentTestCase):
    def test_seven_starts_keep_six_logs(self):
        a = self.agent()
        for _ in range(7):
            self.assertEqual(a.run("-v").code, 0)
        names = sorted(p.name for p in (a.data_dir / "log").iterdir())
        self.assertEqual(names, ["log.1.txt", "log.2.txt", "log.3.txt", "log.4.txt",
                                 "log.5.txt", "log.txt"])

    def test_rotation_shifts_each_log_and_keeps_gaps(self):
        a = self.agent()
        logs = a.data_dir / "log"
        logs.mkdir(parents=True)
        for name in ("log.txt", "log.1.txt", "log.3.txt"):
            (logs / name).write_text(name)
        self.assertEqual(a.run("-v").code, 0)
        names = sorted(p.name for p in logs.iterdir())
        self.assertEqual(names, ["log.1.txt", "log.2.txt", "log.4.txt", "log.txt"])
        self.assertEqual((logs / "log.1.txt").read_text(), "log.txt")
        self.assertEqual((logs / "log.2.txt").read_text(), "log.1.txt")
        self.assertEqual((logs / "log.4.txt").read_text(), "log.3.txt")

    def test_service_executable_beside_switches_to_installed_mode(self):
        for kind in ("file", "folder"):
            a = self.agent(sub=kind)
            if kind == "file":
                (a.dir / "Stelvikd.exe").write_bytes(b"")
            else:
                (a.dir / "Stelvikd.exe").mkdir()
            self.assertEqual(a.run("-v").code, 0)
            self.assertTrue((a.dir / "log" / "log.txt").exists(), kind)
            self.assertFalse(a.data_dir.exists(), kind)


class PrivilegedDataFolderTest(AgentTestCase):
    """Wine runs every process as an administrator: each run here is a
    privileged one. Another account cannot be shown, so a data folder that
    everyone may change (Wine projects the access list onto the Unix mode)
    stands for one that another account made."""

    def plant(self, a):
        a.data_dir.mkdir()
        (a.data_dir / "agent.json").write_bytes(b"planted")
        a.data_dir.chmod(0o777)
        self.assertNotEqual(others_rights(a.data_dir), [])

    def test_a_missing_data_folder_is_made_private(self):
        a = self.agent()
        self.assertEqual(a.run("-v").code, 0)
        self.assertTrue((a.data_dir / "log" / "log.txt").exists())
        self.assertEqual(others_rights(a.data_dir), [])

    def test_a_data_folder_others_may_change_is_neither_read_nor_written(self):
        a = self.agent()
        self.plant(a)
        refused = (r"Failed to load config: the agent data folder "
                   r".*\\Halvane-Stelvik is refused: S-1-1-0 may change it, and a run "
                   r"with administrator or system rights uses no folder that another "
                   r"account could have made or changed\n")
        # The foreground role: no configuration read, none enrolled.
        for args in ([], ["-s", "http://127.0.0.1:1", "-t", "ab-cd"]):
            r = a.run(*args)
            self.assertEqual(r.code, 1, r.err)
            self.assertRegex(r.err, STAMP + refused)
            self.assertNotIn("Failed to register", r.err)
        # -v still prints its version, and logs to standard error alone.
        r = a.run("-v")
        self.assertEqual((r.code, r.out), (0, VERSION + "\n"), r.err)
        self.assertNotIn("Log initialized", r.err)
        self.assertEqual(sorted(p.name for p in a.data_dir.iterdir()), ["agent.json"])
        self.assertEqual((a.data_dir / "agent.json").read_bytes(), b"planted")

    def test_installed_mode_needs_a_folder_others_may_not_change(self):
        a = self.agent()
        (a.dir / "Stelvikd.exe").write_bytes(b"")
        a.dir.chmod(0o777)
        r = a.run("-v")
        self.assertEqual(r.code, 0, r.err)
        self.assertIn("[WARN] Stelvikd.exe stands beside this executable, but a run with "
                      "administrator or system rights is not in installed mode here: "
                      "S-1-1-0 may change it", r.err)
        self.assertFalse((a.dir / "log").exists())
        self.assertTrue((a.data_dir / "log" / "log.txt").exists())

    @unittest.skipUnless(UNELEVATED, "STELVIK_UNELEVATED is not set")
    def test_an_ordinary_account_keeps_the_plain_rules(self):
        """Without administrator rights in force, the folder of the service
        executable is installed mode and the data folder is used as it is,
        whoever may change them."""
        a = self.agent()
        (a.dir / "Stelvikd.exe").write_bytes(b"")
        a.dir.chmod(0o777)
        r = a.run(win_path(a.exe), "-v", program=win_path(UNELEVATED))
        self.assertEqual((r.code, r.out), (0, VERSION + "\n"), r.err)
        self.assertNotIn("not in installed mode", r.err)
        self.assertTrue((a.dir / "log" / "log.txt").exists())
        self.assertFalse(a.data_dir.exists())

        b = self.agent(sub="b")
        self.plant(b)
        r = b.run(win_path(b.exe), "-v", program=win_path(UNELEVATED))
        self.assertEqual(r.code, 0, r.err)
        self.assertTrue((b.data_dir / "log" / "log.txt").exists())
        self.assertNotEqual(others_rights(b.data_dir), [])


class FailingPathsTest(AgentTestCase):
    """Paths that fail end with an error, never success. (Removal of the
    service, which is the prefix's, is tested in test_service.py.)"""

    def test_failing_paths_fail_loudly(self):
        a = self.agent()
        cases = [
            (["-s", "http://127.0.0.1:1", "-t", "ab-cd"], 500, "[ERROR] Failed to register: "),
        ]
        for args, code, line in cases:
            r = a.run(*args)
            self.assertEqual(r.code, code, args)
            self.assertIn(line, r.err)


if __name__ == "__main__":
    unittest.main()
