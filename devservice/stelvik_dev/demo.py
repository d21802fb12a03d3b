"""The demo exchange (--demo): signed commands to the agent one after another,
every answer printed."""

import io
import time
import zipfile

from .canonical_json import JsonError, read_json
from .websocket import OP_TEXT, ChannelClosed, ws_frame


# Where the demo package puts its file inside the agent's Windows machine.
DEMO_FOLDER = r"C:\ProgramData\Stelvik Demo"
DEMO_FILE = DEMO_FOLDER + r"\hello.txt"


def _demo_package(svc):
    """Registers a package whose archive holds hello.txt; returns the package
    lists (cmd 6 data) for an action: installing copies the file to
    DEMO_FILE, uninstalling deletes it."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("hello.txt", "Hello from the Stelvik demo package.\r\n")
    f = svc.add_file("demo-hello.zip", buf.getvalue())
    with svc.lock:
        svc.packages[("windows", "demo-hello", "hello-1")] = {
            "platform": "windows", "id": "demo-hello", "key": "hello-1", "name": "Demo Hello",
            "file": f["name"], "sha512": f["sha512"], "size": f["size"], "source": None}
    package = {
        "key": "hello-1", "hash": f["sha512"], "name": "demo-hello",
        "check": {"windows": {"command": 'type "%s" >nul 2>&1' % DEMO_FILE}},
        "install": {"windows": {"command": 'mkdir "%s" 2>nul & copy /y hello.txt "%s"'
                                % (DEMO_FOLDER, DEMO_FILE)}},
        "uninstall": {"windows": {"command": 'del "%s"' % DEMO_FILE}}}

    def package_list(action, status):
        return {"package_updated_at": time.time(), "packages": [{
            "id": "demo-hello", "name": "Demo Hello", "action": action, "status": status,
            "package": package}]}
    return package_list


def _demo_exchange(svc, conn, message, wanted, label, timeout):
    """Sends a signed command and prints and returns the first agent message
    (parsed) for which wanted(value) is true; None when none arrives in time."""
    after = svc.last_message_seq
    built = svc.build_command({"message": message})
    try:
        conn.send_frames([ws_frame(OP_TEXT, built["text"].encode("utf-8"))])
    except ChannelClosed as e:
        print("Channel closed before the command was sent: %s" % e, flush=True)
        return None
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = svc.query_messages(after, min(1.0, end - time.monotonic()))["messages"]
        for m in found:
            after = max(after, m["seq"])
            try:
                value = read_json(m["text"])
            except JsonError:
                continue
            if isinstance(value, dict) and wanted(value):
                print("%s: %s" % (label, m["text"]), flush=True)
                return value
    print("No answer to the command within %g seconds." % timeout, flush=True)
    return None


def run_demo(service, timeout):
    """Waits for the agent's channel and runs the exchange on it; returns the
    exit code: 0 when every answer came and both reports say status 1."""
    svc = service.svc
    print("Waiting for the agent's command channel...", flush=True)
    conn = svc.wait_for_open_connection(timeout)
    if conn is None:
        print("No agent connected within %g seconds." % timeout, flush=True)
        return 1
    print("Agent connected (channel %d)." % conn.id, flush=True)

    def reply_to(msg_id):
        return lambda v: v.get("replyTo") == msg_id

    def report(v):
        return v.get("cmd") == 11

    print("Sending a version query.", flush=True)
    if _demo_exchange(svc, conn, {"cmd": 0, "id": "demo-1", "data": {}},
                      reply_to("demo-1"), "Reply", timeout) is None:
        return 1
    print("Sending an osquery query.", flush=True)
    rows = _demo_exchange(svc, conn, {"cmd": 5, "id": "demo-2", "data": {
        "query": "select name, version, platform from os_version"}},
        reply_to("demo-2"), "Reply", timeout)
    if rows is None:
        return 1
    package_list = _demo_package(svc)
    print("Sending a package list that installs %s." % DEMO_FILE, flush=True)
    installed = _demo_exchange(svc, conn, {"cmd": 6, "id": "demo-3",
                                           "data": package_list("install", 0)},
                               report, "Report", timeout)
    if installed is None or installed.get("data", {}).get("status") != 1:
        return 1
    print("Sending a package list that removes it again.", flush=True)
    removed = _demo_exchange(svc, conn, {"cmd": 6, "id": "demo-4",
                                         "data": package_list("uninstall", 1)},
                             report, "Report", timeout)
    if removed is None or removed.get("data", {}).get("status") != 1:
        return 1
    return 0
