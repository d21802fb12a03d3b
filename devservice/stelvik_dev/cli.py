"""The command line of the development web service."""

import argparse
import os
import signal
import threading

from .demo import run_demo
from .server import DevService
from .settings import DEFAULT_TENANT


def main(argv=None):
    p = argparse.ArgumentParser(
        prog="stelvik_devservice.py",
        description="Development web service for the Stelvik agent (loopback only).",
        epilog="With --demo the service waits for the agent's command channel, sends a "
               "version query, an osquery query and two package lists (install, then "
               "uninstall), prints every answer and exits 0 (1 on a failure or time-out); "
               "add --keep-running to go on serving afterwards.")
    p.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free port)")
    p.add_argument("--port-file", help="write the port here once listening (second line: "
                                        "plain control port when TLS is on)")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve HTTPS and wss")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--token", action="append", default=[],
                   help="enrolment token to accept (repeatable)")
    p.add_argument("--tenant", default=DEFAULT_TENANT, help="tenant of new agents")
    p.add_argument("--signing-key-seed", help="64 hex digits: fixed Ed25519 seed")
    p.add_argument("--idle-timeout", type=float, default=300.0,
                   help="seconds before an idle keep-alive connection is closed")
    p.add_argument("--demo", action="store_true", help="run the demo exchange")
    p.add_argument("--demo-timeout", type=float, default=600.0)
    p.add_argument("--keep-running", action="store_true",
                   help="with --demo: keep serving after the reply")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    seed = None
    if args.signing_key_seed:
        try:
            seed = bytes.fromhex(args.signing_key_seed)
        except ValueError:
            seed = b""
        if len(seed) != 32:
            p.error("--signing-key-seed needs 64 hex digits")

    # Installed before the port file appears: that file tells callers the
    # service is ready, including to be stopped.
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    service = DevService(args.port, args.tls_cert, args.tls_key, args.token, args.tenant,
                         seed, args.verbose, args.idle_timeout).start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % service.port)
            if service.control_port != service.port:
                f.write("%d\n" % service.control_port)
        os.replace(tmp, args.port_file)
    print("Stelvik dev service listening on %s" % service.url, flush=True)
    if service.control_port != service.port:
        print("Control API on %s_dev/" % service.control_url, flush=True)
    for t in args.token:
        print("Enrol with: Stelvik.exe -service %s -token %s" % (service.url, t), flush=True)

    code = 0
    if args.demo:
        result = []
        t = threading.Thread(target=lambda: result.append(run_demo(service, args.demo_timeout)),
                             daemon=True)
        t.start()
        while t.is_alive() and not stop.is_set() and not service.stopped.is_set():
            t.join(0.2)
        code = result[0] if result else 1
        if code == 0 and args.keep_running:
            print("Still serving; stop with Ctrl-C.", flush=True)
    if not args.demo or (code == 0 and args.keep_running):
        while not stop.is_set() and not service.stopped.is_set():
            stop.wait(0.5)
    service.stop()
    return code
