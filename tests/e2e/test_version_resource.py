"""The version information of the built executables: read from the file
by pe_version.py and through the system's own calls under Wine, each
compared with what the executable itself prints for -v."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import EXE, SOURCE, VERSION, AgentTestCase, win_path
from pe_version import read_version

RELEASE_EXE = Path(os.environ.get("STELVIK_RELEASE_EXE", ""))
RELEASE_VERSION = os.environ.get("STELVIK_RELEASE_VERSION", "")
PROBE = Path(os.environ.get("STELVIK_VERSION_PROBE", ""))


def expected_info(version):
    """The version information the build gives an executable that prints
    `version` for -v."""
    numbers = ".".join(str(int(n)) for n in version.split("."))
    table = "040904b0"  # U.S. English, UTF-16
    return {
        "fixed FileVersion": numbers,
        "fixed ProductVersion": numbers,
        f"{table}/CompanyName": "Halvane",
        f"{table}/FileDescription": "Stelvik endpoint agent",
        f"{table}/FileVersion": version,
        f"{table}/InternalName": "Stelvik",
        f"{table}/OriginalFilename": "Stelvik.exe",
        f"{table}/ProductName": "Stelvik",
        f"{table}/ProductVersion": version,
    }


def parse_probe(text):
    return dict(line.split(" = ", 1) for line in text.splitlines() if line)


class VersionResourceTest(AgentTestCase):
    def test_read_back_as_built(self):
        self.assertTrue(RELEASE_EXE.is_file(), "STELVIK_RELEASE_EXE not set")
        self.assertTrue(PROBE.is_file(), "STELVIK_VERSION_PROBE not set")
        builds = [("agent", EXE, VERSION), ("release", RELEASE_EXE, RELEASE_VERSION)]
        seen = set()
        for sub, exe, built in builds:
            with self.subTest(exe=str(exe)):
                a = self.agent(sub=sub)
                shutil.copy(exe, a.exe)
                r = a.run("-v")
                self.assertEqual(r.code, 0, r.err)
                printed = r.out.strip()
                self.assertEqual(printed, built)
                want = expected_info(printed)
                self.assertEqual(read_version(a.exe), want)
                probe = a.run(win_path(a.exe), program=win_path(PROBE))
                self.assertEqual(probe.code, 0, probe.err)
                self.assertEqual(parse_probe(probe.out), want)
                seen.add(want["fixed FileVersion"])
        # The release differs from the agent in its version information too.
        self.assertEqual(len(seen), 2)


class VersionSettingTest(unittest.TestCase):
    def test_numbers_beyond_the_resource_refused_at_configure_time(self):
        cases = [
            ("1.70000.3.4", 'STELVIK_VERSION "1.70000.3.4": number 70000 is above 65535'),
            ("65536.0.0.0", 'STELVIK_VERSION "65536.0.0.0": number 65536 is above 65535'),
            # 65535 itself fits; its release's 65536 does not.
            ("65535.65535.65535.65535",
             'STELVIK_VERSION "65535.65535.65535.65535": the last number must be below 65535'),
        ]
        with tempfile.TemporaryDirectory(prefix="stelvik-version-") as tmp:
            for i, (version, message) in enumerate(cases):
                with self.subTest(version):
                    r = subprocess.run(
                        ["cmake", "-S", SOURCE, "-B", f"{tmp}/{i}", "-G", "Ninja",
                         f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/mingw-w64-x86_64.cmake",
                         f"-DSTELVIK_VERSION={version}"],
                        capture_output=True, text=True, timeout=300)
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(message, " ".join(r.stderr.split()))


if __name__ == "__main__":
    unittest.main()
