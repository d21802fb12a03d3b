#!/usr/bin/env python3
"""How long the installed service is down during a successful self-update,
under Wine's service manager: two builds, printed, not asserted.

    bench/update_downtime.py BEFORE_EXE BEFORE_RELEASE_EXE AFTER_EXE AFTER_RELEASE_EXE \\
        LAUNCHER [ROUNDS]

Each build is a pair: the agent (build/windows/src/Stelvik.exe) and the same
program with the next version (build/windows/release/Stelvik.exe); LAUNCHER
is tests/e2e/launcher.exe of either build (with http_probe.exe beside it
when STELVIK_BENCH_TRUST_ROOT names the DER file of a root to add to the
prefix's machine Root store, for builds signed under that root, so that
the updater verifies their releases' signatures). Rounds alternate (before, after,
before, ...), ROUNDS of each (default 5), in a Wine prefix of the
benchmark's own. One round: a development web service, the agent installed
as the service "Stelvik", its channel open; the release published; the
service stopped and started with sc, so that its start finds the release
and hands over to the updater, which swaps the executable and starts the
service again. Figures per round, from the host clock:

- downtime: the updater's stop (the start of its `sc stop Stelvik`) to
  the new service's first channel open;
- from old exit: the end of the old service process to that open, which
  leaves out the stop's own time (and Wine may end the process a little
  after the service has reported its stop, while the updater goes on);
- whole update: the sc start whose service found the release to that open;
- channel gap: the old channel connection's close to that open. A service
  start checks for releases before it opens its channel, so the old
  connection is the one that the benchmark's own sc stop closed: the gap
  is the whole update plus that stop and start, not the downtime.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SERVICE = "Stelvik"
DAEMON = b"Stelvikd.exe"
SC_STOP = b"sc.exe\0stop\0" + SERVICE.encode()
TOKEN = "bench-update"
FIGURES = ("downtime", "from old exit", "whole update", "channel gap")


def usage():
    sys.exit(__doc__.split("\n\n")[1])


def in_prefix(pid, prefix):
    """Whether a process runs in the Wine prefix `prefix` (other
    developers' tests on the machine run Stelvikd.exe under the same
    Windows name in prefixes of their own)."""
    try:
        environ = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    except OSError:
        return False
    return b"WINEPREFIX=" + prefix.encode() in environ


class DaemonWatch(threading.Thread):
    """Notes, on the host clock, every process that starts while it runs
    and when it ends, and which of them ran Stelvikd.exe or `sc stop` in
    `prefix`. Wine starts a
    process by forking its parent twice, so a new process shows its
    parent's command line until it has exec'd, and the middle fork ends at
    once with that command line: a process's command line is read again at
    every look while it lives (every 5 ms; few processes start meanwhile),
    and the last one read is what it ran."""

    def __init__(self, prefix):
        super().__init__(daemon=True)
        self.prefix = prefix
        self.before = set(p for p in os.listdir("/proc") if p.isdigit())
        # pid -> [first seen, end or None, last command line, parent,
        # whether it runs in the prefix]
        self.procs = {}
        self.lock = threading.Lock()
        self.halt = threading.Event()

    @staticmethod
    def alive(pid):
        return DaemonWatch.parent(pid) is not None

    @staticmethod
    def parent(pid):
        """The parent's pid of a live process, None once it has ended."""
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return None if fields[0] == "Z" else fields[1]

    def run(self):
        while not self.halt.is_set():
            now = time.time()
            with self.lock:
                for pid in set(os.listdir("/proc")) - self.before:
                    if pid.isdigit() and pid not in self.procs:
                        self.procs[pid] = [now, None, b"", None, False]
                for pid, rec in self.procs.items():
                    if rec[1] is not None:
                        continue
                    try:
                        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
                    except OSError:
                        cmdline = b""
                    parent = self.parent(pid)
                    if parent is None:
                        rec[1] = time.time()
                    elif cmdline:  # empty while the process is exec'ing
                        rec[2:4] = [cmdline, parent]
                        if (DAEMON in cmdline or SC_STOP in cmdline) and not rec[4]:
                            rec[4] = in_prefix(pid, self.prefix)
            time.sleep(0.005)

    def stop(self):
        self.halt.set()
        self.join()

    def daemons(self):
        """[(first seen, end or None)] of the processes that ran
        Stelvikd.exe, in the order they appeared; a fork of one (the start
        of the updater) is not one."""
        with self.lock:
            ran = {pid for pid, r in self.procs.items() if DAEMON in r[2] and r[4]}
            return sorted((r[0], r[1]) for pid, r in self.procs.items()
                          if pid in ran and r[3] not in ran)

    def stops(self):
        """When each process of `sc stop Stelvik` in the prefix was first
        seen (its fork), in order."""
        with self.lock:
            return sorted(r[0] for r in self.procs.values() if SC_STOP in r[2] and r[4])


class Bench:
    def __init__(self, harness, prefix):
        self.h = harness
        self.prefix = prefix
        self.install_dir = Path(prefix) / "drive_c" / "Program Files" / "Halvane"
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def sc(self, *args):
        return subprocess.run([self.h.WINE, "sc", *args], capture_output=True,
                              env=self.env, timeout=120)

    def state(self):
        out = self.sc("query", SERVICE).stdout.decode("utf-8", "replace")
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if m else None

    def wait_for_state(self, state, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.state() == state:
                return
            time.sleep(0.2)
        raise RuntimeError("service not %s within %d s (now %s); log:\n%s"
                           % (state, timeout, self.state(), self.logs()[-4000:]))

    def logs(self):
        folder = self.install_dir / "log"
        files = sorted(folder.glob("log.*.txt"), key=lambda p: -int(p.name.split(".")[1]))
        files += [folder / "log.txt"]
        return "".join(p.read_text("utf-8", "replace") for p in files if p.exists())

    def wait_for_log(self, text, timeout=180):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.logs():
                return
            time.sleep(0.2)
        raise RuntimeError("no %r in the installed agent's log within %d s:\n%s"
                           % (text, timeout, self.logs()[-4000:]))

    def daemon_running(self):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if DAEMON in Path(f"/proc/{pid}/cmdline").read_bytes() and \
                        DaemonWatch.alive(pid) and in_prefix(pid, self.prefix):
                    return True
            except OSError:
                pass
        return False

    def remove_service(self):
        self.sc("stop", SERVICE)
        end = time.monotonic() + 30
        while time.monotonic() < end and self.state() not in (None, "STOPPED"):
            time.sleep(0.2)
        self.sc("delete", SERVICE)
        shutil.rmtree(self.install_dir, ignore_errors=True)

    def version_of(self, exe, work):
        folder = self.h.AgentFolder(work)
        run = folder.run("-v", program=self.h.win_path(exe))
        if run.code != 0 or not run.out.strip():
            raise RuntimeError("%s -v: code %d\n%s" % (exe, run.code, run.err))
        return run.out.strip()

    def round(self, exe, release_exe, release_version, work):
        """One update of the installed service; returns its figures in
        seconds, in the order of FIGURES."""
        self.h.EXE = Path(exe)
        installer = self.h.AgentFolder(work)
        dev = self.h.DevServiceProcess(tokens=[TOKEN]).start()
        try:
            self.remove_service()
            run = installer.run("-install", "-service", dev.url, "-token", TOKEN, timeout=180)
            if run.code != 0:
                raise RuntimeError("install: code %d\n%s" % (run.code, run.err))
            old_conn = dev.wait_for_connection(timeout=120)
            self.wait_for_log("[INFO] No updates found")

            dev.add_release(release_version, data=self.h.zip_bytes(
                [("Stelvik.exe", Path(release_exe).read_bytes())]))
            updater = self.install_dir / "Stelvik-update.exe"
            if updater.exists():
                old = time.time() - 13 * 3600
                os.utime(updater, (old, old))

            self.sc("stop", SERVICE)
            self.wait_for_state("STOPPED")
            end = time.monotonic() + 30
            while self.daemon_running() and time.monotonic() < end:
                time.sleep(0.05)
            watch = DaemonWatch(self.prefix)
            watch.start()
            try:
                # Under load Wine's manager was seen to refuse a start just
                # after a stop (sc exits 1), so the start is tried again.
                end = time.monotonic() + 30
                while True:
                    start_time = time.time()
                    started = self.sc("start", SERVICE)
                    if started.returncode == 0 or time.monotonic() > end:
                        break
                    time.sleep(0.5)
                if started.returncode != 0:
                    raise RuntimeError("sc start: %r" % (started.stdout + started.stderr))
                try:
                    new_conn = dev.wait_for_connection(after=old_conn["id"], timeout=180,
                                                        open_only=False)
                except TimeoutError:
                    raise RuntimeError("no channel after the update within 180 s (service %s, "
                                       "processes %r); log:\n%s" % (self.state(), watch.daemons(),
                                                                    self.logs()[-6000:]))
            finally:
                watch.stop()
            self.wait_for_log("[INFO] Update successful")
            if (self.install_dir / "Stelvikd.exe").read_bytes() != Path(release_exe).read_bytes():
                raise RuntimeError("the service executable is not the release:\n"
                                   + self.logs()[-4000:])

            closed = [c for c in dev.connections() if c["id"] == old_conn["id"]][0]["closed"]
            # The service process that found the release, and the one that
            # the updater started.
            daemons = watch.daemons()
            if len(daemons) != 2 or daemons[0][1] is None or daemons[1][1] is not None:
                raise RuntimeError("service processes seen (start, end): %r\n%s"
                                   % (daemons, self.logs()[-4000:]))
            old_start, old_end = daemons[0]
            new_start = daemons[1][0]
            stops = [t for t in watch.stops() if old_start < t < new_start]
            # sc forks a child of its own with the same command line: the
            # first one seen is the updater's.
            if not stops:
                raise RuntimeError("the updater's sc stop not seen: %r, service processes "
                                   "%r\n%s" % (watch.stops(), daemons, self.logs()[-4000:]))
            opened = new_conn["opened"]
            figures = (opened - stops[0], opened - old_end, opened - start_time, opened - closed)

            run = installer.run("-uninstall", timeout=180)
            if run.code != 0:
                raise RuntimeError("uninstall: code %d\n%s" % (run.code, run.err))
            return figures
        finally:
            dev.stop()
            self.remove_service()
            shutil.rmtree(work, ignore_errors=True)


def main():
    args = sys.argv[1:]
    if len(args) not in (5, 6) or any(a.startswith("-") for a in args):
        usage()
    exes = [Path(a).resolve() for a in args[:5]]
    for p in exes:
        if not p.is_file():
            sys.exit("no such file: %s" % p)
    rounds = int(args[5]) if len(args) == 6 else 5
    builds = {"before": exes[0:2], "after": exes[2:4]}
    launcher = exes[4]

    work = Path(tempfile.mkdtemp(prefix="stelvik-update-bench-"))
    prefix = os.path.realpath(work / "wineprefix")
    # harness.py takes its executable, launcher and prefix from the
    # environment when it is imported.
    os.environ.update(STELVIK_EXE=str(builds["before"][0]), STELVIK_LAUNCHER=str(launcher),
                      STELVIK_WINEPREFIX=prefix, STELVIK_SOURCE=str(ROOT))
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    import harness

    wine_prefix = str(ROOT / "scripts" / "wine-prefix")
    subprocess.run([wine_prefix, "setup", prefix], check=True, stdout=subprocess.DEVNULL)
    try:
        bench = Bench(harness, prefix)
        # Signed builds: the root of their certificate goes into the
        # prefix's machine Root store, so that their releases verify.
        root = os.environ.get("STELVIK_BENCH_TRUST_ROOT")
        if root:
            probe = launcher.with_name("http_probe.exe")
            added = harness.AgentFolder(work / "trust").run(
                "trust-ca", "add", harness.win_path(Path(root).resolve()),
                program=harness.win_path(probe))
            if added.code != 0:
                sys.exit("trusting %s failed: %s %s" % (root, added.out, added.err))
        versions = {name: bench.version_of(pair[1], work / ("version-" + name))
                    for name, pair in builds.items()}
        print("release versions: before %s, after %s" % (versions["before"], versions["after"]))
        print("figures in seconds: %s" % ", ".join(FIGURES), flush=True)
        results = {name: [] for name in builds}
        for i in range(rounds):
            for name, (exe, release_exe) in builds.items():
                try:
                    f = bench.round(exe, release_exe, versions[name],
                                    work / ("round-%d-%s" % (i, name)))
                except Exception:
                    print("round %d %s failed:" % (i + 1, name), flush=True)
                    raise
                results[name].append(f)
                print("round %d %-6s  " % (i + 1, name)
                      + "  ".join("%s %6.3f" % (label, x) for label, x in zip(FIGURES, f)),
                      flush=True)
        print()
        print("medians of %d rounds    before    after   after/before" % rounds)
        for k, label in enumerate(FIGURES):
            b = statistics.median(f[k] for f in results["before"])
            a = statistics.median(f[k] for f in results["after"])
            print("%-20s  %8.3f  %7.3f   %6.2f" % (label, b, a, a / b))
    finally:
        subprocess.run([wine_prefix, "stop", prefix])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
