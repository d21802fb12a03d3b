#!/usr/bin/python3
"""Stelvik development web service.

A stand-in for the remote web service that the agent enrols with and holds its
command channel open to. It serves the agent's HTTP API and the WebSocket
command channel on 127.0.0.1 only, keeps every piece of state in memory, and
offers a control API under /_dev/ with which tests script answers, read back
what the agent sent and drive the channel. Only the Python standard library and
python3-cryptography (Ed25519) are used.

Start:
    python3 devservice/stelvik_devservice.py --port 0 --port-file F \
        [--tls-cert C --tls-key K] [--token T ...] [--tenant acme] [--demo]

The port file receives the service port on its first line and, when TLS is on,
the port of a plain-HTTP control listener (serving /_dev/ only) on its second.

The code lives in the stelvik_dev package beside this file, one module per
concern: settings (addresses, defaults, bounds), canonical_json, signing,
websocket (frames and the channel's connection loop), state (everything the
service knows), api (the HTTP handler and the agent's API), control (the /_dev/
API, documented there), catalogue (files, packages and releases to download),
server (listeners and DevService), demo (--demo) and cli (this command line).

--demo: once the agent has opened the command channel, send it signed
commands one after another and print each answer: a version query, an
osquery query, a package list that installs a package (its archive copies
hello.txt into C:\\ProgramData\\Stelvik Demo) and one that removes it again.
Exit 0 when every answer came and both reports say status 1, exit 1
otherwise (or when nothing arrives within --demo-timeout seconds); with
--keep-running the service stays up afterwards.
"""

import sys

from stelvik_dev.cli import main

if __name__ == "__main__":
    sys.exit(main())
