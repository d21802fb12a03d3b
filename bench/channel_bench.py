#!/usr/bin/env python3
"""Channel figures for the agent under Wine, printed, not asserted.

    bench/channel_bench.py [build/windows] [--round-trips]

- the round trip of one version query at a time (signed, checked,
  answered), against the bare echo of the same WebSocket client (ws_echo:
  a fixed answer, no signature, no JSON, no hand-off), in alternating
  rounds, as medians and their ratio;
- version queries answered per second with 1 and with 64 in flight, against
  the development service's own round-trip rate on its control API (the
  ratio is the agent's cost);
- resident memory of the agent as queries accumulate (growth would be a
  leak), and of the connected, idle agent against a hello-world program
  under Wine (the difference is the agent's own);
- CPU time of the idle agent over one minute.
"""

import json
import os
import statistics
import shutil
import http.client
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
BUILD = Path(ARGS[0] if ARGS else ROOT / "build" / "windows").resolve()
# --round-trips: only the comparison with the bare echo.
ROUND_TRIPS_ONLY = "--round-trips" in sys.argv
sys.path.insert(0, str(ROOT / "devservice"))
from devclient import DevServiceProcess  # noqa: E402

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
PREFIX = str(BUILD / "bench-wineprefix")
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")


def wine_pids(name):
    """Linux processes that run the Windows program `name`."""
    out = []
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                cmd = (p / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            if name in cmd and "python" not in cmd:
                out.append(int(p.name))
    return out


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rate(dev, conn, n, in_flight, start_id):
    after = dev.last_message_seq()
    ids = list(range(start_id, start_id + n))
    t0 = time.monotonic()
    pending, sent, got = set(), 0, 0
    while got < n:
        while sent < n and len(pending) < in_flight:
            dev.send_command(0, ids[sent], {}, conn=conn)
            pending.add(ids[sent])
            sent += 1
        msgs = dev.call("GET", "/channel/messages",
                        query={"after": after, "wait": 5, "conn": conn})["messages"]
        for m in msgs:
            after = max(after, m["seq"])
            v = json.loads(m["text"])
            if v.get("replyTo") in pending:
                pending.discard(v["replyTo"])
                got += 1
    return n / (time.monotonic() - t0)


def channel_url(dev, agent):
    """A fresh channel address for a client that is not the agent."""
    c = http.client.HTTPConnection("127.0.0.1", dev.port, timeout=10)
    c.request("GET", "/agent/api/1.0/agent/connect",
              headers={"secureauth-accessKey": agent["access_key"]})
    answer = json.loads(c.getresponse().read())
    c.close()
    return answer["url"] + agent["tenant"] + "/" + answer["token"]


def round_trips(dev, conn, n, text=None):
    body = {"conn": conn, "count": n}
    if text is not None:
        body["text"] = text
    return dev.call("POST", "/channel/rtt", body, timeout=600)["seconds"]


def compare_round_trips(dev, agent_conn, echo_conn, rounds=7, n=200):
    """Alternating rounds of the agent and the echo; medians in ms."""
    agent_all, echo_all = [], []
    for _ in range(rounds):
        agent_all += round_trips(dev, agent_conn, n)
        echo_all += round_trips(dev, echo_conn, n, text="ping")
    ms = lambda xs: (statistics.median(xs) * 1000, min(xs) * 1000)
    (am, amin), (em, emin) = ms(agent_all), ms(echo_all)
    print(f"round trip, 1 in flight: agent median {am:.3f} ms (min {amin:.3f}), "
          f"bare echo median {em:.3f} ms (min {emin:.3f}); ratio {am / em:.2f}")


def main():
    subprocess.run([str(ROOT / "scripts" / "wine-prefix"), "setup", PREFIX], check=True)
    work = Path(tempfile.mkdtemp(prefix="stelvik-bench-"))
    try:
        exe = work / "Stelvik.exe"
        shutil.copy(BUILD / "src" / "Stelvik.exe", exe)
        hello = work / "hello.exe"
        shutil.copy(BUILD / "tests" / "e2e" / "launcher.exe", hello)
        with DevServiceProcess(tokens=["bench-token"]) as dev:
            agent = subprocess.Popen([WINE, str(exe), "-s", dev.url, "-t", "bench-token",
                                      "-log-level", "2"], env=ENV, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            conn = dev.wait_for_connection(timeout=60)["id"]
            dev.wait_for_message(conn=conn, timeout=30)  # the package check

            echo_agent = dev.create_agent()
            before = max(c["id"] for c in dev.connections())
            echo = subprocess.Popen([WINE, str(BUILD / "tests" / "e2e" / "ws_echo.exe"),
                                     channel_url(dev, echo_agent)], env=ENV,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            echo_conn = dev.wait_for_connection(after=before, timeout=60)["id"]
            compare_round_trips(dev, conn, echo_conn)
            echo.kill()
            if ROUND_TRIPS_ONLY:
                agent.kill()
                return

            t0 = time.monotonic()
            for _ in range(200):
                dev.health()
            base = 200 / (time.monotonic() - t0)
            pid = max(wine_pids("Stelvik.exe"))
            r1 = rate(dev, conn, 300, 1, 1000)
            rss_300 = rss_kib(pid)
            r64 = rate(dev, conn, 2000, 64, 10000)
            rss_2300 = rss_kib(pid)
            rate(dev, conn, 4000, 64, 20000)
            rss_6300 = rss_kib(pid)
            print(f"service control round trips: {base:8.0f}/s")
            print(f"version queries, 1 in flight: {r1:8.0f}/s  (ratio to service {r1 / base:.2f})")
            print(f"version queries, 64 in flight: {r64:7.0f}/s  (ratio to service {r64 / base:.2f})")
            print(f"agent resident memory after 300 / 2300 / 6300 queries: "
                  f"{rss_300} / {rss_2300} / {rss_6300} KiB")

            time.sleep(2)
            agent_rss = rss_kib(pid)
            c0 = cpu_seconds(pid)
            time.sleep(60)
            idle_cpu = cpu_seconds(pid) - c0
            agent_rss_after = rss_kib(pid)

            h = subprocess.Popen([WINE, str(hello), str(work / "x"), "--", "cmd.exe", "/c",
                                  "ping -n 30 127.0.0.1 >nul"], env=ENV,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(5)
            hpid = max(wine_pids("hello.exe"))
            hello_rss = rss_kib(hpid)
            h.kill()
            print(f"idle agent resident memory: {agent_rss} KiB (after one more minute "
                  f"{agent_rss_after} KiB); hello-world program: {hello_rss} KiB; "
                  f"agent's own: {agent_rss - hello_rss} KiB")
            print(f"idle agent CPU time over 60 s: {idle_cpu:.3f} s")
            agent.kill()
    finally:
        subprocess.run([str(ROOT / "scripts" / "wine-prefix"), "stop", PREFIX])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
