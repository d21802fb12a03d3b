"""Runs the agent executable under Wine for end-to-end tests.

Each test gets a folder of its own holding a copy of the executable and a
private temporary folder (the agent's data folder outside installed mode),
so tests never share logs or configuration. The agent is started through
launcher.exe, which reports the full 32-bit exit code.
"""

import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from dataclasses import dataclass
from pathlib import Path

EXE = Path(os.environ["STELVIK_EXE"])
LAUNCHER = Path(os.environ["STELVIK_LAUNCHER"])
PREFIX = os.environ["STELVIK_WINEPREFIX"]
# The version this build carries (the STELVIK_VERSION build setting).
VERSION = os.environ.get("STELVIK_VERSION", "0.0.0.0")
SOURCE = Path(os.environ.get("STELVIK_SOURCE", Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE / "devservice"))
from devclient import DevServiceProcess  # noqa: E402
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"


def prefix_processes(match):
    """Linux process ids of this run's Wine prefix whose command line (its
    arguments joined by NUL bytes) `match` accepts. Other runs on the same
    machine (other developers' tests, CI beside a session) run the same
    Windows paths in prefixes of their own: a process belongs to this run
    only when its environment names this run's WINEPREFIX."""
    mine = b"WINEPREFIX=" + PREFIX.encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
            stat = Path(f"/proc/{pid}/stat").read_bytes()
            environ = Path(f"/proc/{pid}/environ").read_bytes()
        except OSError:
            continue
        if stat.rsplit(b")", 1)[1].split()[0] == b"Z":
            continue
        if mine in environ.split(b"\0") and match(cmdline):
            found.append(int(pid))
    return found


def agent_temp_entries(*folders):
    """Every file and folder of the agent's ("Halvane-Stelvik" and what it
    holds, "hs-*") in the prefix's temporary folders, the system's and each
    account's, and in `folders`."""
    drive = Path(PREFIX) / "drive_c"
    roots = [drive / "windows" / "temp", *drive.glob("users/*/Temp"), *map(Path, folders)]
    found = set()
    for root in roots:
        if not root.is_dir():
            continue
        for p in root.iterdir():
            if p.name.startswith(("Halvane-Stelvik", "hs-")):
                found.add(str(p))
                found.update(str(q) for q in p.rglob("*"))
    return found


def win_path(p):
    """The Windows name of a Linux path (drive Z: is the host's root)."""
    return "Z:" + str(Path(p).resolve()).replace("/", "\\")


@dataclass
class Run:
    code: int
    stdout: bytes
    stderr: bytes

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")


class AgentFolder:
    """A folder with a copy of the agent under a chosen file name."""

    def __init__(self, root, name="Stelvik.exe", installed=False):
        self.root = Path(root)
        self.dir = self.root / "agent"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.temp = self.root / "temp"
        self.temp.mkdir(exist_ok=True)
        self.exe = self.dir / name
        shutil.copy(EXE, self.exe)
        if installed:
            shutil.copy(EXE, self.dir / "Stelvikd.exe")

    @property
    def data_dir(self):
        """The agent data folder outside installed mode."""
        return self.temp / "Halvane-Stelvik"

    @property
    def temp_files(self):
        """The agent's own temporary folder (archives, extraction folders):
        "temp" in its data folder, the install folder's when installed."""
        installed = (self.dir / "Stelvikd.exe").exists()
        return (self.dir if installed else self.data_dir) / "temp"

    def _command(self, args, env, program):
        self.exit_file = self.root / "exit-code"
        for f in (self.exit_file, self.root / "exit-code.stop"):
            if f.exists():
                f.unlink()
        win_env = {"TEMP": win_path(self.temp), "TMP": win_path(self.temp)}
        win_env.update(env or {})
        program = program or win_path(self.exe)
        cmd = [WINE, str(LAUNCHER), win_path(self.exit_file)]
        cmd += [f"{k}={v}" for k, v in win_env.items()]
        cmd += ["--", program, *args]
        return cmd

    def _host_env(self):
        return dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                    WINEDLLOVERRIDES="mscoree,mshtml=")

    def _code(self):
        return int(self.exit_file.read_text()) if self.exit_file.exists() else -1

    def run(self, *args, timeout=60, env=None, program=None):
        """Runs the agent to its end; returns its exit code and output."""
        cmd = self._command(args, env, program)
        for attempt in range(3):
            p = subprocess.run(cmd, capture_output=True, timeout=timeout,
                               env=self._host_env(), cwd=self.root)
            # Wine under heavy load now and then fails to start the launcher
            # itself: no exit code written and not a byte of output. That is
            # the test bed, not the program under test, so it runs again.
            if self.exit_file.exists() or p.stdout or p.stderr:
                break
            time.sleep(0.5 * (attempt + 1))
        return Run(self._code(), p.stdout, p.stderr)

    def start(self, *args, env=None, program=None):
        """Starts the agent in the background; stop() ends it."""
        cmd = self._command(args, env, program)
        self._out = open(self.root / "stdout", "wb")
        self._err = open(self.root / "stderr", "wb")
        self.proc = subprocess.Popen(cmd, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=self._host_env(),
                                     cwd=self.root)
        return self.proc

    def stderr_so_far(self):
        return (self.root / "stderr").read_bytes().decode("utf-8", "replace")

    def wait_for_stderr(self, text, timeout=30, count=1):
        """Waits until the running agent's standard error holds `text`
        (at least `count` times)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.stderr_so_far().count(text) >= count:
                return
            if self.proc.poll() is not None and self.stderr_so_far().count(text) < count:
                raise AssertionError(f"agent ended without {text!r}:\n{self.stderr_so_far()}")
            time.sleep(0.05)
        raise AssertionError(f"no {text!r} within {timeout} s:\n{self.stderr_so_far()}")

    def send_ctrl_c(self, exe=None):
        """Ctrl+C to the running agent, as a console user would press it:
        Wine turns SIGINT into the console signal."""
        prefix = win_path(exe or self.exe).encode()
        for pid in prefix_processes(lambda cmdline: cmdline.startswith(prefix)):
            os.kill(pid, signal.SIGINT)
            return
        raise AssertionError(f"no running process of {prefix!r}")

    def stop(self, timeout=30):
        """Ends the running agent as a crash would; returns its run."""
        if self.proc.poll() is None:
            (self.root / "exit-code.stop").write_text("")
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()
        return Run(self._code(), (self.root / "stdout").read_bytes(),
                   (self.root / "stderr").read_bytes())


def zip_bytes(entries):
    """A ZIP of (name, bytes) entries, files readable and writable."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


_guid = None


def machine_guid():
    """MachineGuid of the test prefix, read through Wine's own reg.exe (the
    running wine server keeps the registry in memory, not yet on disk)."""
    global _guid
    if _guid is None:
        env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        out = subprocess.run([WINE, "reg", "query", r"HKLM\Software\Microsoft\Cryptography",
                              "/v", "MachineGuid"], capture_output=True, env=env,
                             timeout=60).stdout.decode("utf-8", "replace")
        for line in out.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[0] == "MachineGuid":
                _guid = parts[-1]
                break
        else:
            raise LookupError("no MachineGuid in the prefix:\n" + out)
    return _guid


class AgentTestCase(unittest.TestCase):
    """Gives each test a fresh folder, removed afterwards."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="stelvik-e2e-")
        self.root = Path(self._tmp.name)
        # Cleanups run last-in first-out: the folder goes after every agent
        # that a test started in it has been stopped.
        self.addCleanup(self._tmp.cleanup)

    def agent(self, name="Stelvik.exe", installed=False, sub="a"):
        return AgentFolder(self.root / sub, name=name, installed=installed)


class ConnectedAgentTestCase(AgentTestCase):
    """One development service for the class (token "ab-cd") and, for each
    test, an agent enrolled with it whose channel connection is open:
    self.a, self.conn, and self.after_msg (the last message seen before)."""

    agent_env = None  # extra environment of the agent's process

    @classmethod
    def setUpClass(cls):
        cls.dev = DevServiceProcess(tokens=["ab-cd"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.dev.stop()

    def setUp(self):
        super().setUp()
        self.a = self.agent()
        self.start_agent()

    def start_agent(self):
        """Starts self.a and waits for its new channel connection."""
        self.after_msg = self.dev.last_message_seq()
        after_conn = max([c["id"] for c in self.dev.connections()] or [0])
        self.a.start("-s", self.dev.url, "-t", "ab-cd", env=self.agent_env)
        self.addCleanup(self.a.stop)
        with self.agent_context():
            self.conn = self.dev.wait_for_connection(after=after_conn, timeout=60)["id"]

    def agent_context(self):
        """Turns a wait that ran out into a failure that shows whether the
        agent is still running, and its standard error."""
        test = self

        class Context:
            def __enter__(self):
                return self

            def __exit__(self, kind, exc, tb):
                if kind is not None and issubclass(kind, (TimeoutError, AssertionError)):
                    raise AssertionError(f"{exc}\n{test.agent_state()}") from exc
                return False
        return Context()

    def agent_state(self):
        code = self.a.proc.poll()
        state = "agent running" if code is None else f"agent ended (code {self.a._code()})"
        return f"{state}; its standard error:\n{self.a.stderr_so_far()}"

    def reply_text(self, reply_to, timeout=60):
        """The text of the agent's message on self.conn whose "replyTo" is
        reply_to."""
        with self.agent_context():
            m, _ = self.dev.wait_for_message(
                lambda m, v: isinstance(v, dict) and v.get("replyTo") == reply_to,
                after=self.after_msg, timeout=timeout, conn=self.conn)
        return m["text"]


class CpuLoad:
    """Busy loops beside the agent (one process each), as a loaded machine
    would have: races that need a preempted thread show up far more often."""

    def __init__(self, loops=2):
        self.loops = loops
        self.procs = []

    def __enter__(self):
        for _ in range(self.loops):
            self.procs.append(subprocess.Popen(
                [sys.executable, "-c", "while True: pass"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
            p.wait()
        self.procs = []
