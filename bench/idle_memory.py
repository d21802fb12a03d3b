#!/usr/bin/env python3
"""What the idle, connected agent holds under Wine, and what it holds again
after a burst: printed, with one assertion.

    bench/idle_memory.py [build/windows] [--no-burst] [--detail] [--exe=PATH]
                         [--bursts=N]

(--exe: another build's Stelvik.exe, e.g. a copy kept from before a change.
--bursts: N bursts, each followed by an idle minute, default 1.)

Starts the agent against the development web service (enrolled with a
token), waits until its channel is open and the package check is done,
lets it settle, and prints from /proc/<pid>/smaps of its Wine process the
private dirty memory split by what holds it:

- each image: the agent's executable (its file-backed pages, and its
  anonymous ones: Wine copies an image whose file alignment is below a
  page into anonymous memory, so then all of it counts), each DLL's written
  sections, and Wine's Unix libraries;
- each thread's stack (found from the thread blocks: the mapping of the
  stack's reservation, which under Wine 8 holds the thread's Unix-side
  stack too, named by the thread whose system call's stack pointer lies in
  it) and the process heap;
- the remaining anonymous memory by mapping size (other heaps and their
  large blocks, the C runtime's), and the Unix side's malloc heap.

Then the same for bench/dll_baseline.cpp loading the DLLs the agent has
loaded at that point (the floor: a do-nothing program of the same DLL
set), and the difference: the agent's own private memory.

Then a burst of 64 osquery queries, an idle minute, and the figure again:
exits 1 if the agent's own memory is then more than 10% above what it was
before the burst (memory kept at the burst's peak). With --bursts=N the
further bursts follow, each with its idle minute, and their figures are
printed beside the first's, which alone decides: what the first burst
left and a second one does not add again is memory kept for reuse, not
memory that grows with use.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = Path(ARGS[0] if ARGS else ROOT / "build" / "windows").resolve()
BURST = "--no-burst" not in sys.argv
BURSTS = next((int(a[9:]) for a in sys.argv[1:] if a.startswith("--bursts=")), 1)
# --detail: each anonymous mapping of 64 KiB or more dirty, on a line.
DETAIL = "--detail" in sys.argv
EXE = next((Path(a[6:]) for a in sys.argv[1:] if a.startswith("--exe=")),
           BUILD / "src" / "Stelvik.exe")
sys.path.insert(0, str(ROOT / "devservice"))
from devclient import DevServiceProcess  # noqa: E402

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
PREFIX = str(BUILD / "bench-idle-wineprefix")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
BURST_QUERIES = 64
SETTLE_SECONDS = 15
# A thread of Wine's own ("wine_threadpool", started by a system DLL for
# the agent's first requests) ends about 40 s after the last of them, and
# the process then holds about 270 KiB more on its Unix side, once: a burst
# of version queries, which starts no thread of the agent's, shows the same
# a minute later. So the figure at rest is taken after that thread has
# ended; waited for at most this long.
WINE_THREAD_WAIT_SECONDS = 120
AFTER_BURST_SECONDS = 60
TOLERANCE = 0.10

# What each of the agent's own threads is for, in the order they start in
# the foreground run (main.cpp, channel/communicate.cpp); Wine names its own
# threads ("wine_...").
AGENT_THREADS = [
    ("main thread", "the channel's reading loop; connect and renewal requests"),
    ("package-check timer", "waits for the connection's next package check, and runs it"),
]
WORKER = ("message worker", "osquery queries, package lists; ends when idle")


def wine_pid(name):
    """The Linux process of this prefix that runs the Windows program `name`."""
    mine = b"WINEPREFIX=" + PREFIX.encode()
    found = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            argv0 = Path(f"/proc/{p}/cmdline").read_bytes().split(b"\0")[0]
            environ = Path(f"/proc/{p}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv0.decode("utf-8", "replace").endswith(name) and mine in environ:
            found.append(int(p))
    if not found:
        raise LookupError(f"no process of {name}")
    return max(found)


def wait_wine_threads_ended(pid, timeout):
    """Seconds until no thread of `pid` is one of Wine's transient
    "wine_threadpool" threads, or None after `timeout`."""
    t0 = time.monotonic()
    while True:
        names = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                names.append(Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip())
            except OSError:
                continue
        if "wine_threadpool" not in names:
            return time.monotonic() - t0
        if time.monotonic() - t0 > timeout:
            return None
        time.sleep(1)


class Vma:
    def __init__(self, start, end, perms, path):
        self.start, self.end, self.perms, self.path = start, end, perms, path
        self.dirty = 0


def read_vmas(pid):
    vmas = []
    head = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        m = head.match(line)
        if m:
            vmas.append(Vma(int(m[1], 16), int(m[2], 16), m[3], m[4]))
        elif line.startswith("Private_Dirty:"):
            vmas[-1].dirty = int(line.split()[1])
    return vmas


class Memory:
    """Reads the Wine process's memory (as its parent, or as root). Only
    pages already present are read: reading one that is not would bring it
    in, and change the figures measured next."""

    def __init__(self, pid):
        self.f = open(f"/proc/{pid}/mem", "rb")
        self.pagemap = open(f"/proc/{pid}/pagemap", "rb")

    def present(self, addr):
        self.pagemap.seek(addr // 4096 * 8)
        return bool(struct.unpack("<Q", self.pagemap.read(8))[0] >> 63)

    def q(self, addr, fmt="<Q"):
        if not self.present(addr):
            raise OSError(f"page of {addr:#x} not present")
        self.f.seek(addr)
        return struct.unpack(fmt, self.f.read(struct.calcsize(fmt)))[0]


def thread_blocks(pid, vmas, mem):
    """Each Windows thread's (TEB address, stack reservation, stack base),
    and the PEB: a TEB is a page whose self pointer (offset 0x30) is its
    own address."""
    tebs, peb = [], None
    for v in vmas:
        if v.perms != "rw-p" or v.path or v.end - v.start > 64 << 20:
            continue
        for a in range(v.start, v.end, 0x1000):
            if not mem.present(a):
                continue
            try:
                if mem.q(a + 0x30) != a:
                    continue
                base, limit, dealloc = mem.q(a + 0x8), mem.q(a + 0x10), mem.q(a + 0x1478)
                p = mem.q(a + 0x60)
            except (OSError, struct.error):
                continue
            if dealloc and dealloc < limit < base and p:
                tebs.append((a, dealloc, base))
                peb = p
    return tebs, peb


def image_range(mem, base):
    nt = base + mem.q(base + 0x3C, "<I")
    return base, base + mem.q(nt + 0x50, "<I")  # SizeOfImage


def snapshot(pid):
    vmas = read_vmas(pid)
    mem = Memory(pid)
    tebs, peb = thread_blocks(pid, vmas, mem)
    exe_range = image_range(mem, mem.q(peb + 0x10)) if peb else (0, 0)
    process_heap = mem.q(peb + 0x30) if peb else 0
    stacks = sorted((dealloc, base) for _, dealloc, base in tebs)
    teb_pages = [t for t, _, _ in tebs]

    threads = []
    for tid in sorted(int(t) for t in os.listdir(f"/proc/{pid}/task")):
        try:
            comm = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            sc = Path(f"/proc/{pid}/task/{tid}/syscall").read_text().split()
        except OSError:
            continue
        sp = None if sc[0] == "running" else int(sc[-2], 16)
        threads.append([tid, comm, "running" if sp is None else f"syscall {sc[0]}", sp])
    own = 0
    for t in threads:
        if t[1].startswith("wine_"):
            t.append((f"Wine's {t[1]}", "Wine's own, started by a system DLL"))
        else:
            t.append(AGENT_THREADS[own] if own < len(AGENT_THREADS) else WORKER)
            own += 1

    def stack_owner(v):
        for _, _, _, sp, role in threads:
            if sp is not None and v.start <= sp < v.end:
                return role[0]
        # An ended thread's: Wine frees a thread's stack only when the next
        # thread ends. (Or one running outside a system call.)
        return "no waiting thread (an ended thread's)"

    parts = {}
    dlls = set()

    def add(key, kb):
        parts[key] = parts.get(key, 0) + kb

    for v in vmas:
        name = Path(v.path).name if v.path.startswith("/") else ""
        name = name.removesuffix(" (deleted)")
        if name.lower().endswith((".dll", ".exe", ".drv", ".sys")) and "x86_64-windows" in v.path:
            dlls.add(name.lower())
        if v.dirty == 0:
            continue
        if exe_range[0] <= v.start < exe_range[1]:
            # Anonymous: its .bss, or all of it when Wine had to copy the file.
            add("image: the program's executable" + ("" if v.path else ", anonymous pages"),
                v.dirty)
        elif name.lower().endswith((".dll", ".exe", ".drv", ".sys")):
            add(f"image: {name}", v.dirty)
        elif ".so" in name:
            add("Unix libraries (.so) of Wine and the host", v.dirty)
        elif v.path == "[heap]":
            add("Unix side: malloc heap", v.dirty)
        elif v.path == "[stack]":
            add("Unix side: the process's first stack", v.dirty)
        elif v.path.startswith("["):
            add(f"other {v.path}", v.dirty)
        elif v.path:
            add(f"file {name}", v.dirty)
        elif any(v.start < base and v.end > dealloc for dealloc, base in stacks):
            add(f"stack: {stack_owner(v)}", v.dirty)
        elif v.start <= process_heap < v.end:
            add("process heap", v.dirty)
        elif any(v.start <= t < v.end for t in teb_pages):
            add("thread blocks (TEBs, PEB)", v.dirty)
        else:
            size = v.end - v.start
            cls = ("< 64 KiB" if size < 64 << 10 else "64 KiB - 1 MiB" if size < 1 << 20
                   else ">= 1 MiB")
            side = "Unix side" if v.start >= 0x7F0000000000 else "Windows side"
            add(f"{side}: other anonymous, mappings {cls}", v.dirty)
            if DETAIL and v.dirty >= 64:
                add(f"  ({side}: {v.start:#x}-{v.end:#x} {v.perms})", v.dirty)
    total = sum(v.dirty for v in vmas)
    return {"parts": parts, "total": total, "dlls": sorted(dlls), "threads": threads,
            "windows_threads": len(tebs)}


def print_table(agent, base, title):
    print(f"\n== {title}: private dirty KiB ==")
    print(f"{'held by':66} {'agent':>8} {'floor':>8} {'own':>8}")
    keys = sorted(set(agent["parts"]) | set(base["parts"]),
                  key=lambda k: -(agent["parts"].get(k, 0)))
    for k in keys:
        a, b = agent["parts"].get(k, 0), base["parts"].get(k, 0)
        print(f"{k:66} {a:8} {b:8} {a - b:8}")
    print(f"{'total':66} {agent['total']:8} {base['total']:8} {agent['total'] - base['total']:8}")


def print_threads(snap):
    print(f"\nthreads: {len(snap['threads'])} in the process; {snap['windows_threads']} "
          "Windows thread blocks (Wine keeps those of ended threads for reuse)")
    for i, (tid, comm, state, _, role) in enumerate(snap["threads"]):
        print(f"  {i + 1:2}. tid {tid:<7} {state:12} {role[0]}: {role[1]}")


def wait_replies(dev, conn, after, ids, timeout):
    import json
    pending = set(ids)
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        msgs = dev.call("GET", "/channel/messages",
                        query={"after": after, "wait": 5, "conn": conn})["messages"]
        for m in msgs:
            after = max(after, m["seq"])
            try:
                v = json.loads(m["text"])
            except ValueError:
                continue
            if isinstance(v, dict):
                pending.discard(v.get("replyTo"))
    return not pending


def main():
    subprocess.run([str(ROOT / "scripts" / "wine-prefix"), "setup", PREFIX], check=True)
    work = Path(tempfile.mkdtemp(prefix="stelvik-idle-bench-"))
    failed = False
    try:
        exe = work / "Stelvik.exe"
        shutil.copy(EXE, exe)
        baseline = work / "dll_baseline.exe"
        subprocess.run(["x86_64-w64-mingw32-g++-posix", "-O2", "-static", "-s", "-municode",
                        "-o", str(baseline), str(ROOT / "bench" / "dll_baseline.cpp")],
                       check=True)
        # Pages of a file written moments ago are dirty in the page cache
        # until written back (minutes later), and would count as private
        # dirty memory of the process that maps them.
        os.sync()
        print(f"Stelvik.exe: {exe.stat().st_size} bytes")
        with DevServiceProcess(tokens=["bench-token"]) as dev:
            agent = subprocess.Popen([WINE, str(exe), "-s", dev.url, "-t", "bench-token",
                                      "-log-level", "2"], env=ENV, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                conn = dev.wait_for_connection(timeout=90)["id"]
                dev.wait_for_message(conn=conn, timeout=60)  # the package check
                time.sleep(SETTLE_SECONDS)
                pid = wine_pid("Stelvik.exe")
                waited = wait_wine_threads_ended(pid, WINE_THREAD_WAIT_SECONDS)
                print(f"Wine's own transient threads ended {waited:.0f} s after the settling "
                      "time" if waited is not None else
                      f"Wine's own transient threads still run after {WINE_THREAD_WAIT_SECONDS} s")
                before = snapshot(pid)

                with open(work / "baseline.err", "wb") as err:
                    b = subprocess.Popen([WINE, str(baseline), *before["dlls"]], env=ENV,
                                         stdout=subprocess.DEVNULL, stderr=err)
                time.sleep(8)
                said = (work / "baseline.err").read_text(errors="replace").strip()
                if b.poll() is not None:
                    raise RuntimeError(f"dll_baseline.exe ended: {said}")
                if said:
                    print(f"dll_baseline.exe: {said}")
                floor = snapshot(wine_pid("dll_baseline.exe"))
                b.kill()
                b.wait()

                print(f"\nDLLs the idle agent has loaded ({len(before['dlls'])}), "
                      f"all loaded by the floor program too: {' '.join(before['dlls'])}")
                extra = sorted(set(floor["dlls"]) - set(before["dlls"]))
                if extra:
                    print(f"DLLs only the floor program holds: {' '.join(extra)}")
                print_table(before, floor, "idle and connected")
                print_threads(before)
                own_before = before["total"] - floor["total"]
                print(f"\nown private memory at rest: {own_before} KiB")

                figures = []
                for burst in range(BURSTS if BURST else 0):
                    after = dev.last_message_seq()
                    ids = [f"burst-{burst}-{i}" for i in range(BURST_QUERIES)]
                    t0 = time.monotonic()
                    dev.send_burst([{"cmd": 5, "id": i, "data": {"query": "select 1 as a"}}
                                    for i in ids], conn=conn)
                    if not wait_replies(dev, conn, after, ids, timeout=600):
                        raise RuntimeError("the burst was not answered in full")
                    print(f"\nburst {burst + 1} of {BURST_QUERIES} osquery queries answered "
                          f"in {time.monotonic() - t0:.1f} s")
                    peak = snapshot(pid)
                    time.sleep(AFTER_BURST_SECONDS)
                    later = snapshot(pid)
                    print_table(later, floor,
                                f"{AFTER_BURST_SECONDS} s after burst {burst + 1}")
                    print_threads(later)
                    figures.append((peak["total"] - floor["total"],
                                    later["total"] - floor["total"]))
                for burst, (own_peak, own_later) in enumerate(figures):
                    print(f"\nburst {burst + 1}: own private memory right after it "
                          f"{own_peak} KiB, {AFTER_BURST_SECONDS} s later {own_later} KiB")
                if figures:
                    own_later = figures[0][1]
                    print(f"own private memory: before the burst {own_before} KiB, "
                          f"{AFTER_BURST_SECONDS} s after the first {own_later} KiB")
                    if own_later > own_before * (1 + TOLERANCE):
                        print(f"FAIL: {AFTER_BURST_SECONDS} s after the burst the agent holds "
                              f"{own_later} KiB of its own, more than {TOLERANCE:.0%} above "
                              f"the {own_before} KiB it held before")
                        failed = True
                    else:
                        print(f"ok: within {TOLERANCE:.0%} of the figure before the burst")
            finally:
                agent.kill()
                agent.wait()
    finally:
        subprocess.run([str(ROOT / "scripts" / "wine-prefix"), "stop", PREFIX])
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(PREFIX, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
