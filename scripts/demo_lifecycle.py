#!/usr/bin/python3
"""The agent's life cycle under Wine, as scripts/demo runs it: install as
the Windows service "Stelvik" against the development web service, answer
its signed commands from the service process, update itself to a second
version published by the service, answer at that version, uninstall.

    demo_lifecycle.py WORKDIR AGENT_EXE RELEASE_EXE

WORKDIR holds the Wine prefix (STELVIK_WINEPREFIX) and the demo's files."""

import io
import os
import re
import subprocess
import sys
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "devservice"))
from devclient import DevServiceProcess  # noqa: E402

TOKEN = "demo-token"
SERVICE = "Stelvik"


def wine(*args, check=True, quiet=False):
    out = subprocess.run([str(HERE / "wine-run"), *map(str, args)], capture_output=True,
                         stdin=subprocess.DEVNULL, timeout=300)
    text = (out.stdout + out.stderr).decode("utf-8", "replace")
    if not quiet:
        sys.stdout.write(text)
    if check and out.returncode != 0:
        raise SystemExit("%s failed with exit code %d" % (" ".join(map(str, args)),
                                                          out.returncode))
    return out.stdout.decode("utf-8", "replace")


def service_state():
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", wine("sc", "query", SERVICE, check=False,
                                                   quiet=True))
    return m.group(1) if m else "not installed"


def wait_for(what, predicate, timeout=180):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.5)
    raise SystemExit("gave up waiting for " + what)


def step(text):
    print("== " + text, flush=True)


def main():
    work, agent_exe, release_exe = map(Path, sys.argv[1:4])
    prefix = Path(os.environ["STELVIK_WINEPREFIX"])
    install_dir = prefix / "drive_c" / "Program Files" / "Halvane"

    release_version = wine(release_exe, "-v", quiet=True).strip()
    step("Stelvik.exe -v (the installed version)")
    wine(agent_exe, "-v")

    step("development web service, with the demo commands for the first agent")
    dev = DevServiceProcess(tokens=[TOKEN], args=["--demo", "--keep-running",
                                                   "--demo-timeout", "300"]).start()
    try:
        print("service at " + dev.url, flush=True)
        step("Stelvik.exe -install -service %s -token %s" % (dev.url, TOKEN))
        wine(agent_exe, "-install", "-service", dev.url, "-token", TOKEN)
        print("service %s: %s" % (SERVICE, service_state()), flush=True)

        step("commands answered by the service process")
        wait_for("the demo commands", lambda: "Still serving" in dev.output()
                 or dev.proc.poll() is not None, timeout=360)
        print(dev.output(), flush=True)
        if "Still serving" not in dev.output():
            raise SystemExit("the demo commands were not all answered")

        step("release %s published; the service restarted, finds it and updates itself"
             % release_version)
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            info = zipfile.ZipInfo("Stelvik.exe")
            info.external_attr = 0o100755 << 16
            z.writestr(info, Path(release_exe).read_bytes(), zipfile.ZIP_DEFLATED)
        dev.add_release(release_version, data=buf.getvalue())
        after = max([c["id"] for c in dev.connections()] or [0])
        wine("sc", "stop", SERVICE, quiet=True)
        wait_for("the service to stop", lambda: service_state() == "STOPPED")
        wine("sc", "start", SERVICE, quiet=True)
        # The service that finds the release hands over without opening the
        # channel: the next connection is the updated service's.
        conn = dev.wait_for_connection(after=after, timeout=300)["id"]
        wait_for("the updater", lambda: "Update successful" in
                 "".join(p.read_text("utf-8", "replace")
                         for p in (install_dir / "log").glob("log*.txt")))
        # The service, the updater and the new executable's version probe
        # share the log folder: their lines in the order of their times.
        lines = [line for p in (install_dir / "log").glob("log*.txt")
                 for line in p.read_text("utf-8", "replace").splitlines()
                 if re.search(r"[Uu]pdate|Daemon|Stelvikd", line)]
        for line in sorted(lines, key=lambda line: line[:19]):
            print(line, flush=True)
        after_msg = dev.last_message_seq()
        dev.send_command(0, "lifecycle-1", {}, conn=conn)
        reply, _ = dev.wait_for_message(
            lambda m, v: isinstance(v, dict) and v.get("replyTo") == "lifecycle-1",
            after=after_msg, timeout=120)
        print("Reply: " + reply["text"], flush=True)
        if '"version":"%s"' % release_version not in reply["text"]:
            raise SystemExit("the service does not answer at " + release_version)

        step("Stelvik.exe -uninstall")
        wine(agent_exe, "-uninstall")
        print("service %s: %s; install folder %s" % (
            SERVICE, service_state(), "present" if install_dir.exists() else "removed"),
            flush=True)
    finally:
        if service_state() != "not installed":
            wine(agent_exe, "-uninstall", check=False, quiet=True)
        dev.stop()


if __name__ == "__main__":
    main()
