"""System DLLs come from the system folder only, in every process.

Wine loads its own build of a system DLL whatever lies beside a program.
The overrides that PlantedDllTest sets for its run make Wine prefer a DLL
in the program's folder, as Windows does for every DLL that is not a
KnownDLL. With them, a control program that imports VERSION the ordinary
way loads the marker DLL planted beside it; the installer, the service
executable and the embedded tool load none of it. And every executable
that the build makes imports at start only DLLs that the loader takes
from the system folder."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import EXE, LAUNCHER, PREFIX, VERSION, WINE, AgentTestCase, DevServiceProcess, win_path
from test_service import (DAEMON_PATH, INSTALL_DIR, SERVICE, remove_service, running_processes,
                          service_log, service_state, wait_for_service, wine)

BUILD_DIR = Path(os.environ["STELVIK_BUILD_DIR"])
MARKER = Path(os.environ["STELVIK_DLL_MARKER"])
CONTROL = Path(os.environ["STELVIK_DLL_CONTROL"])
VERSION_PROBE = Path(os.environ["STELVIK_VERSION_PROBE"])

# The system DLLs that the build's executables use and that are not
# KnownDLLs; each is planted under its name.
PLANTED = ["version", "wintrust", "winhttp", "crypt32", "secur32", "bcrypt"]
OVERRIDES = r"HKCU\Software\Wine\DllOverrides"

# What an executable may import at start: KnownDLLs, which Windows takes
# from the system folder whatever lies beside the program, and whose Wine
# builds import no DLL that is not one. Wine's shell32, ole32 and user32
# import version.dll (through user32), which the loader would look for
# beside the program before the rule is in place.
LOADED_AT_START = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "ws2_32.dll"}


def static_imports(path):
    """{DLL name: [imported function names]} of a PE32+ file's import
    table: what the loader loads before any of the program's code runs."""
    data = Path(path).read_bytes()
    pe, = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path}: not a PE file")
    nsections, = struct.unpack_from("<H", data, pe + 6)
    opt_size, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    if magic != 0x20B:
        raise ValueError(f"{path}: not a 64-bit image")
    table_rva, _ = struct.unpack_from("<II", data, opt + 112 + 8 * 1)  # entry 1: imports
    sections = []
    for i in range(nsections):
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
        sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"{path}: address {rva:#x} in no section")

    def text(rva):
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode("ascii")

    imports = {}
    if table_rva == 0:
        return imports
    entry = offset(table_rva)
    while True:
        names_rva, _, _, name_rva, thunks_rva = struct.unpack_from("<IIIII", data, entry)
        if name_rva == 0:
            return imports
        functions = []
        thunk = offset(names_rva or thunks_rva)
        while True:
            value, = struct.unpack_from("<Q", data, thunk)
            if value == 0:
                break
            if not value >> 63:  # by name: a hint, then the name
                functions.append(text(value + 2))
            thunk += 8
        imports[text(name_rva)] = functions
        entry += 20


def built_executables():
    """Every executable the build made, apart from the control program
    (built without the rule on purpose), the prefix's and CMake's own."""
    found = []
    for root, dirs, files in os.walk(BUILD_DIR):
        dirs[:] = [d for d in dirs if d not in ("wineprefix", "CMakeFiles", "Testing")]
        found += [Path(root) / f for f in files
                  if f.lower().endswith(".exe") and Path(root) / f != CONTROL]
    return sorted(found)


class ImportTableTest(unittest.TestCase):
    def test_every_executable_imports_only_dlls_of_the_system_folder_and_sets_the_rule(self):
        exes = built_executables()
        # The programs the agent and the tests run are there to be checked.
        self.assertLessEqual({EXE, EXE.parent.parent / "release" / "Stelvik.exe", LAUNCHER,
                              VERSION_PROBE, BUILD_DIR / "tools" / "osqueryi" / "osqueryi.exe"},
                             set(exes))
        for exe in exes:
            with self.subTest(exe=str(exe.relative_to(BUILD_DIR))):
                imports = {dll.lower(): functions for dll, functions in static_imports(exe).items()}
                self.assertLessEqual(set(imports), LOADED_AT_START)
                # The rule's unit is linked in, and sets the search rule.
                self.assertIn("SetDefaultDllDirectories", imports.get("kernel32.dll", []))

    def test_the_control_program_imports_version_at_start(self):
        # Otherwise its proof below would prove nothing.
        self.assertIn("version.dll", {dll.lower() for dll in static_imports(CONTROL)})


def plant(folder):
    """The marker DLL beside whatever runs in `folder`, under each name."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in PLANTED:
        shutil.copy(MARKER, folder / f"{name}.dll")


def loads(*folders):
    """{DLL name, lower case: [programs that loaded it]}, as the DLLs
    planted in `folders` recorded them."""
    found = {}
    for folder in folders:
        for record in Path(folder).glob("*.loaded"):
            found.setdefault(record.name[:-len(".loaded")].lower(), []).extend(
                record.read_text("utf-8", "replace").splitlines())
    return found


def control_loads(folder):
    """Runs the control program beside planted DLLs: it imports VERSION
    and loads the others by name. Returns what the planted DLLs recorded."""
    plant(folder)
    control = folder / CONTROL.name
    shutil.copy(CONTROL, control)
    code, out = wine(str(control), *(f"{name}.dll" for name in PLANTED if name != "version"))
    if code != 0:
        raise AssertionError(f"control program: exit {code}: {out}")
    return loads(folder)


class PlantedDllTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        # Every process of the prefix prefers a DLL beside it for the run of
        # this class only. A DLL is loaded from a folder that holds it, and
        # only the test's own folders hold these: the tests beside this one
        # keep loading Wine's.
        cls.addClassCleanup(cls.remove_overrides)
        for name in PLANTED:
            code, out = wine("reg", "add", OVERRIDES, "/v", name, "/d", "native,builtin", "/f")
            if code != 0:
                raise AssertionError(f"reg add {name}: {out}")
        tmp = tempfile.TemporaryDirectory(prefix="stelvik-e2e-")
        cls.addClassCleanup(tmp.cleanup)
        cls.control = Path(tmp.name) / "control"
        cls.proof = control_loads(cls.control)
        # Without the proof nothing below would mean anything.
        if cls.proof != cls.expected_proof():
            raise AssertionError(f"Wine did not load the planted DLLs: {cls.proof}")
        cls.dev = DevServiceProcess(tokens=["ab-cd"]).start()
        cls.addClassCleanup(cls.dev.stop)

    @classmethod
    def remove_overrides(cls):
        for name in PLANTED:
            wine("reg", "delete", OVERRIDES, "/v", name, "/f")

    @classmethod
    def expected_proof(cls):
        program = win_path(cls.control / CONTROL.name)
        return {f"{name}.dll": [program] for name in PLANTED}

    def test_the_control_program_loads_every_planted_dll(self):
        self.assertEqual(self.proof, self.expected_proof())

    def last_connection(self):
        return max([c["id"] for c in self.dev.connections()] or [0])

    def wait_for(self, condition, what, timeout=30):
        wait_for_service(self, condition, what, timeout)

    def answers(self, conn, msg_id):
        self.dev.send_command(0, msg_id, {}, conn=conn)
        return self.dev.wait_for_reply(msg_id, timeout=60)

    def test_the_installer_and_the_service_load_no_planted_dll(self):
        remove_service()
        self.addCleanup(remove_service)
        a = self.agent()
        plant(a.dir)

        run = a.run("-v")
        self.assertEqual((run.code, run.stdout), (0, VERSION.encode() + b"\n"), run.err)
        self.assertEqual(loads(a.dir), {}, "-v")
        run = a.run("-h")
        self.assertEqual(run.code, 0, run.err)
        self.assertIn(f"Usage of {win_path(a.exe)}:\n", run.err)
        self.assertEqual(loads(a.dir), {}, "-h")

        after = self.last_connection()
        run = a.run("-install", "-service", self.dev.url, "-token", "ab-cd", timeout=120)
        self.assertEqual(run.code, 0, run.err + service_log())
        self.assertIn("[INFO] Installation successful", run.err)
        try:
            conn = self.dev.wait_for_connection(after=after, timeout=60)["id"]
        except TimeoutError:
            self.fail(f"no channel from the service within 60 s; service log:\n{service_log()}")
        self.assertEqual(self.answers(conn, 81)["data"]["version"], VERSION, service_log())
        self.assertEqual(loads(a.dir), {}, "-install")

        # The service executable itself, restarted beside planted DLLs.
        code, out = wine("sc", "stop", SERVICE)
        self.assertEqual(code, 0, out)
        self.wait_for(lambda: service_state()[0] == "1", "service not stopped")
        self.wait_for(lambda: not running_processes(DAEMON_PATH), "service process still there")
        plant(INSTALL_DIR)
        after = self.last_connection()
        code, out = wine("sc", "start", SERVICE)
        self.assertEqual(code, 0, out)
        try:
            conn = self.dev.wait_for_connection(after=after, timeout=60)["id"]
        except TimeoutError:
            self.fail(f"no channel from the restarted service within 60 s; "
                      f"service log:\n{service_log()}")
        self.assertEqual(self.answers(conn, 82)["data"]["version"], VERSION, service_log())
        self.assertEqual(loads(a.dir, INSTALL_DIR), {}, service_log())

        run = a.run("-uninstall", timeout=120)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("[INFO] Uninstallation successful", run.err)
        self.assertEqual(loads(a.dir), {}, "-uninstall")

    def test_the_agent_and_its_embedded_tool_load_no_planted_dll(self):
        a = self.agent()
        plant(a.dir)
        after = self.last_connection()
        a.start("-s", self.dev.url, "-t", "ab-cd")
        self.addCleanup(a.stop)
        try:
            conn = self.dev.wait_for_connection(after=after, timeout=60)["id"]
        except TimeoutError:
            self.fail(f"no channel within 60 s:\n{a.stderr_so_far()}")

        def query(msg_id):
            self.dev.send_command(5, msg_id, {"query": "select 1 as a"}, conn=conn)
            return self.dev.wait_for_reply(msg_id, timeout=60)

        # The first query writes the tool out; the second runs it beside
        # DLLs planted in its folder.
        self.assertEqual(query(91)["data"], [{"a": "1"}], a.stderr_so_far())
        tools = a.data_dir / "embed"
        self.assertTrue((tools / "osqueryi.exe").is_file())
        plant(tools)
        self.assertEqual(query(92)["data"], [{"a": "1"}], a.stderr_so_far())
        self.assertEqual(loads(a.dir, tools), {}, a.stderr_so_far())

    def test_a_system_dll_missing_ends_the_process_with_a_line_and_no_planted_dll(self):
        folder = self.root / "probe"
        plant(folder)
        probe = folder / VERSION_PROBE.name
        shutil.copy(VERSION_PROBE, probe)
        exit_file = self.root / "exit-code"
        # Native only: Wine's build of VERSION is not there to be loaded,
        # the planted one beside the program is.
        env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;version=n")
        p = subprocess.run([WINE, str(LAUNCHER), win_path(exit_file), "--", win_path(probe),
                            win_path(EXE)], capture_output=True, env=env, timeout=120)
        err = p.stderr.decode("utf-8", "replace")
        # Windows ends it with the helper's exception as its exit code; Wine
        # with the code of its debugger's start.
        self.assertTrue(exit_file.exists(), err)
        self.assertNotEqual(int(exit_file.read_text()), 0, err)
        self.assertNotIn(b"FileVersion", p.stdout)
        self.assertRegex(err, r"\[ERROR\] failed to load VERSION\.dll from the system folder: "
                         r"error \d+\n")
        self.assertEqual(loads(folder), {})
        # The same program in the same folder loads Wine's VERSION when it
        # is there: the failure was the missing DLL, not the program.
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        p = subprocess.run([WINE, str(LAUNCHER), win_path(exit_file), "--", win_path(probe),
                            win_path(EXE)], capture_output=True, env=env, timeout=120)
        self.assertEqual(int(exit_file.read_text()), 0, p.stderr.decode("utf-8", "replace"))
        self.assertIn(b"fixed FileVersion = ", p.stdout)
        self.assertEqual(loads(folder), {})


if __name__ == "__main__":
    unittest.main()
