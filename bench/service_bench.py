#!/usr/bin/env python3
"""Idle figures of the installed service under Wine, printed, not asserted.

    bench/service_bench.py [build/windows]

Installs the agent as the service "Stelvik" in a prefix of its own against
the development web service, waits until the service process has opened its
channel, leaves it idle for a minute, and prints its resident and private
memory and the CPU time it used over that minute, against a minimal Windows
program that loads the same system DLLs (bench/dll_baseline.cpp, built here
with the MinGW-w64 compiler): the difference is the agent's own.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "windows").resolve()
sys.path.insert(0, str(ROOT / "devservice"))
from devclient import DevServiceProcess  # noqa: E402

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
PREFIX = str(BUILD / "bench-service-wineprefix")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def pid_of(win_exe_name):
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                argv0 = (p / "cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
            except OSError:
                continue
            if argv0.endswith(win_exe_name):
                return int(p.name)
    raise LookupError(f"no process of {win_exe_name}")


def memory_kib(pid):
    """(resident, private) in KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        k, v = line.split(":", 1)
        fields[k] = int(v.split()[0])
    return fields["Rss"], fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wine(*args):
    return subprocess.run([WINE, *args], env=ENV, capture_output=True, timeout=120)


def main():
    subprocess.run([str(ROOT / "scripts" / "wine-prefix"), "setup", PREFIX], check=True)
    work = Path(tempfile.mkdtemp(prefix="stelvik-service-bench-"))
    try:
        exe = work / "Stelvik.exe"
        shutil.copy(BUILD / "src" / "Stelvik.exe", exe)
        baseline = work / "dll_baseline.exe"
        subprocess.run(["x86_64-w64-mingw32-g++-posix", "-O2", "-static", "-s", "-municode", "-o",
                        str(baseline), str(ROOT / "bench" / "dll_baseline.cpp")], check=True)
        with DevServiceProcess(tokens=["bench-token"]) as dev:
            run = wine(str(exe), "-install", "-s", dev.url, "-t", "bench-token")
            if run.returncode != 0:
                raise RuntimeError(run.stderr.decode("utf-8", "replace"))
            conn = dev.wait_for_connection(timeout=60)["id"]
            dev.wait_for_message(conn=conn, timeout=30)  # the package check
            pid = pid_of("Stelvikd.exe")
            c0 = cpu_seconds(pid)
            time.sleep(60)
            idle_cpu = cpu_seconds(pid) - c0
            rss, private = memory_kib(pid)

            b = subprocess.Popen([WINE, str(baseline)], env=ENV, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            time.sleep(5)
            bpid = pid_of("dll_baseline.exe")
            b_rss, b_private = memory_kib(bpid)
            b.kill()
            print(f"idle service process: resident {rss} KiB, private {private} KiB")
            print(f"baseline (same system DLLs): resident {b_rss} KiB, private {b_private} KiB")
            print(f"the agent's own: resident {rss - b_rss} KiB, private {private - b_private} KiB")
            print(f"service CPU time over an idle minute: {idle_cpu:.3f} s")
            wine("sc", "stop", "Stelvik")
            time.sleep(2)
            wine(str(exe), "-uninstall")
    finally:
        subprocess.run([str(ROOT / "scripts" / "wine-prefix"), "stop", PREFIX])
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(PREFIX, ignore_errors=True)


if __name__ == "__main__":
    main()
