"""The service assembled: loopback listeners (one thread per TCP connection,
TLS optional) around one ServiceState."""

import itertools
import socket
import socketserver
import ssl
import threading
import time

from .api import Handler, Upgraded, conn_ctx
from .settings import DEFAULT_TENANT, HOST, MAX_CONNECTIONS
from .signing import Signer
from .state import ServiceState


class Listener(socketserver.TCPServer):
    """A loopback listener; one thread per TCP connection, all tracked so that
    stopping ends every one of them."""

    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, svc, port, ssl_ctx=None, control_only=False, stop_all=None):
        self.svc = svc
        self.ssl_ctx = ssl_ctx
        self.control_only = control_only
        self.stop_all = stop_all
        self.active = {}
        self.active_lock = threading.Lock()
        self.conn_numbers = itertools.count(1)
        super().__init__((HOST, port), Handler)

    def process_request(self, request, client_address):
        with self.active_lock:
            if len(self.active) >= MAX_CONNECTIONS:
                self.shutdown_request(request)
                return
            n = next(self.conn_numbers)
            self.active[n] = request
        t = threading.Thread(target=self._serve, args=(request, client_address, n),
                             name="http-%d" % n, daemon=True)
        t.start()

    def _serve(self, request, client_address, n):
        sock = request
        try:
            if self.ssl_ctx is not None:
                request.settimeout(10)
                try:
                    sock = self.ssl_ctx.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    with self.svc.lock:
                        self.svc.tls_failure_count += 1
                        self.svc.tls_failures.append({"time": time.time(), "error": str(e)})
                        self.svc.cond.notify_all()
                    return
                with self.active_lock:
                    self.active[n] = sock
            conn_ctx.conn_no = n
            try:
                Handler(sock, client_address, self)
            except Upgraded as up:
                self._run_channel(up.conn)
            except (OSError, ssl.SSLError):
                pass
        finally:
            with self.active_lock:
                self.active.pop(n, None)
            try:
                sock.close()
            except OSError:
                pass
            if sock is not request:
                try:
                    request.close()
                except OSError:
                    pass

    def _run_channel(self, conn):
        conn.run()

    def close_connections(self):
        with self.active_lock:
            socks = list(self.active.values())
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class DevService:
    """The whole service: state, listeners and their threads."""

    def __init__(self, port=0, tls_cert=None, tls_key=None, tokens=(), tenant=DEFAULT_TENANT,
                 signing_seed=None, verbose=False, idle_timeout=300.0):
        self.svc = ServiceState(Signer(signing_seed), tenant, verbose, idle_timeout)
        for t in tokens:
            self.svc.add_enrol_token(t)
        ctx = None
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls_cert, tls_key)
        self.listeners = [Listener(self.svc, port, ctx, stop_all=self.stop)]
        self.svc.port = self.listeners[0].server_address[1]
        self.svc.control_port = self.svc.port
        self.svc.tls = ctx is not None
        if ctx is not None:
            ctl = Listener(self.svc, 0, None, control_only=True, stop_all=self.stop)
            self.listeners.append(ctl)
            self.svc.control_port = ctl.server_address[1]
        self.threads = []
        self.started = False
        self.stopped = threading.Event()
        self._stop_lock = threading.Lock()

    @property
    def port(self):
        return self.svc.port

    @property
    def control_port(self):
        return self.svc.control_port

    @property
    def url(self):
        return self.svc.service_url()

    @property
    def control_url(self):
        # With TLS the control API has a plain listener of its own.
        return "http://%s:%d/" % (HOST, self.control_port)

    def start(self):
        self.started = True
        for listener in self.listeners:
            t = threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.2},
                                 name="listener-%d" % listener.server_address[1], daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def stop(self):
        with self._stop_lock:
            if self.stopped.is_set():
                return
            self.svc.close_all()
            for listener in self.listeners:
                if self.started:
                    listener.shutdown()
                listener.server_close()
                listener.close_connections()
            self.stopped.set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
