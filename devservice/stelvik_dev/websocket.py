"""The server side of the command channel's WebSocket (RFC 6455): the accept
key, frames, and one connection's frame loop."""

import base64
import collections
import hashlib
import select
import socket
import ssl
import threading
import time

from .settings import MAX_WS_MESSAGE


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode()


def ws_frame(opcode, payload, fin=True):
    """One unmasked (server) frame."""
    n = len(payload)
    head = bytearray([(0x80 if fin else 0) | opcode])
    if n < 126:
        head.append(n)
    elif n < 65536:
        head.append(126)
        head += n.to_bytes(2, "big")
    else:
        head.append(127)
        head += n.to_bytes(8, "big")
    return bytes(head) + bytes(payload)


def ws_unmask(mask, payload):
    n = len(payload)
    if not n:
        return b""
    key = (bytes(mask) * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


def _valid_close_code(code):
    return (1000 <= code <= 1003 or 1007 <= code <= 1014) or 3000 <= code <= 4999


class ChannelClosed(Exception):
    pass


class WsConnection:
    """One command channel connection; a single thread does all socket I/O so
    TLS sockets are never read and written concurrently."""

    CLOSE_WAIT = 5.0

    def __init__(self, svc, conn_id, sock, initial):
        self.svc = svc
        self.id = conn_id
        self.sock = sock
        self.inbuf = bytearray(initial)
        self.lock = threading.Lock()
        self.out = collections.deque()
        self.cur = b""
        self.close_sent = False
        self.close_received = False
        self.failing = False
        self.abort_flag = False
        self.deadline = None
        self.frag_op = None
        self.frag_parts = []
        self.frag_size = 0
        self.wake_r, self.wake_w = socket.socketpair()
        self.wake_r.setblocking(False)
        self.wake_w.setblocking(False)

    # Called from any thread.
    def send_frames(self, frames):
        with self.lock:
            if self.close_sent or self.abort_flag:
                raise ChannelClosed("connection %d is closing" % self.id)
            self.out.extend(frames)
        self._wake()

    def send_close(self, code=1000, reason=""):
        payload = b"" if code is None else code.to_bytes(2, "big") + reason.encode("utf-8")
        with self.lock:
            if self.close_sent or self.abort_flag:
                raise ChannelClosed("connection %d is closing" % self.id)
            self.out.append(ws_frame(OP_CLOSE, payload[:125]))
            self.close_sent = True
            self.deadline = time.monotonic() + self.CLOSE_WAIT
        self.svc.note_close(self.id, "service", code, reason)
        self._wake()

    def abort(self):
        with self.lock:
            self.abort_flag = True
        self._wake()

    def _wake(self):
        try:
            self.wake_w.send(b"x")
        except OSError:
            pass

    # Runs on the connection's own thread.
    def run(self):
        sock = self.sock
        is_tls = isinstance(sock, ssl.SSLSocket)
        want_write_for_read = False
        try:
            sock.setblocking(False)
            poller = select.poll()
            poller.register(self.wake_r, select.POLLIN)
            while True:
                if not self.failing:
                    self._process_input()
                with self.lock:
                    if self.abort_flag:
                        break
                    if not self.cur and self.out:
                        self.cur = self.out.popleft()
                    pending_out = bool(self.cur)
                    done = (self.close_sent and not pending_out and
                            (self.close_received or self.failing))
                    deadline = self.deadline
                if done:
                    break
                timeout = None
                if deadline is not None:
                    timeout = deadline - time.monotonic()
                    if timeout <= 0:
                        break
                events = select.POLLIN
                if pending_out or want_write_for_read:
                    events |= select.POLLOUT
                poller.register(sock, events)
                if is_tls and sock.pending():
                    ready = {sock.fileno(): select.POLLIN}
                else:
                    ready = dict(poller.poll(None if timeout is None else timeout * 1000))
                if self.wake_r.fileno() in ready:
                    try:
                        while self.wake_r.recv(4096):
                            pass
                    except OSError:
                        pass
                ev = ready.get(sock.fileno(), 0)
                if ev & (select.POLLIN | select.POLLHUP | select.POLLERR) or (
                        want_write_for_read and ev & select.POLLOUT):
                    want_write_for_read = False
                    try:
                        data = sock.recv(65536)
                    except (BlockingIOError, ssl.SSLWantReadError, InterruptedError):
                        data = None
                    except ssl.SSLWantWriteError:
                        want_write_for_read = True
                        data = None
                    if data == b"":
                        self.svc.note_close(self.id, "eof", None, "")
                        break
                    if data and not self.failing:
                        self.inbuf += data
                        if len(self.inbuf) > MAX_WS_MESSAGE + 16:
                            self._fail(1009, "message too big")
                if ev & select.POLLOUT and self.cur:
                    try:
                        sent = sock.send(self.cur[:16384])
                        self.cur = self.cur[sent:]
                    except (BlockingIOError, ssl.SSLWantWriteError,
                            ssl.SSLWantReadError, InterruptedError):
                        pass
        except OSError as e:
            self.svc.note_close(self.id, "error", None, str(e))
        finally:
            with self.lock:
                self.abort_flag = True
                self.close_sent = True
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.wake_r.close()
            self.wake_w.close()
            self.svc.connection_ended(self.id)

    def _fail(self, code, reason):
        self.failing = True
        self.inbuf.clear()
        self.svc.note_close(self.id, "protocol", code, reason)
        with self.lock:
            if not self.close_sent:
                self.out.append(ws_frame(OP_CLOSE, code.to_bytes(2, "big") + reason.encode()))
                self.close_sent = True
                self.deadline = time.monotonic() + self.CLOSE_WAIT

    def _queue_reply(self, frame):
        with self.lock:
            if not self.close_sent:
                self.out.append(frame)

    def _process_input(self):
        buf = self.inbuf
        while len(buf) >= 2 and not self.failing:
            b0, b1 = buf[0], buf[1]
            fin, rsv, op = b0 & 0x80, b0 & 0x70, b0 & 0x0F
            masked, length = b1 & 0x80, b1 & 0x7F
            pos = 2
            if length == 126:
                if len(buf) < 4:
                    return
                length, pos = int.from_bytes(buf[2:4], "big"), 4
            elif length == 127:
                if len(buf) < 10:
                    return
                length, pos = int.from_bytes(buf[2:10], "big"), 10
            if rsv:
                return self._fail(1002, "reserved bits set")
            if not masked:
                return self._fail(1002, "client frame not masked")
            if op not in (OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG):
                return self._fail(1002, "unknown opcode %d" % op)
            if op >= 8 and (not fin or length > 125):
                return self._fail(1002, "bad control frame")
            if length > MAX_WS_MESSAGE or self.frag_size + length > MAX_WS_MESSAGE:
                return self._fail(1009, "message too big")
            end = pos + 4 + length
            if len(buf) < end:
                return
            payload = ws_unmask(buf[pos:pos + 4], bytes(buf[pos + 4:end]))
            del buf[:end]
            self._handle_frame(bool(fin), op, payload)

    def _handle_frame(self, fin, op, payload):
        if op == OP_PING:
            self._queue_reply(ws_frame(OP_PONG, payload))
            self.svc.note_pong_or_ping(self.id, "ping", payload)
        elif op == OP_PONG:
            self.svc.note_pong_or_ping(self.id, "pong", payload)
        elif op == OP_CLOSE:
            self._handle_close(payload)
        elif op == OP_CONT:
            if self.frag_op is None:
                return self._fail(1002, "continuation without a message")
            self.frag_parts.append(payload)
            self.frag_size += len(payload)
            if fin:
                op, data = self.frag_op, b"".join(self.frag_parts)
                self.frag_op, self.frag_parts, self.frag_size = None, [], 0
                self._deliver(op, data)
        else:
            if self.frag_op is not None:
                return self._fail(1002, "new message inside a fragmented one")
            if fin:
                self._deliver(op, payload)
            else:
                self.frag_op, self.frag_parts, self.frag_size = op, [payload], len(payload)

    def _handle_close(self, payload):
        self.close_received = True
        code, reason = None, ""
        if len(payload) == 1:
            return self._fail(1002, "close payload of one byte")
        if len(payload) >= 2:
            code = int.from_bytes(payload[:2], "big")
            try:
                reason = payload[2:].decode("utf-8")
            except UnicodeDecodeError:
                return self._fail(1007, "close reason not UTF-8")
            if not _valid_close_code(code):
                return self._fail(1002, "invalid close code %d" % code)
        self.svc.note_close(self.id, "agent", code, reason)
        with self.lock:
            if not self.close_sent:
                echo = b"" if code is None else code.to_bytes(2, "big")
                self.out.append(ws_frame(OP_CLOSE, echo))
                self.close_sent = True
                self.deadline = time.monotonic() + self.CLOSE_WAIT

    def _deliver(self, op, data):
        valid = True
        if op == OP_TEXT:
            try:
                data.decode("utf-8")
            except UnicodeDecodeError:
                valid = False
        echo = self.svc.record_message(self.id, op, data, valid)
        if not valid:
            return self._fail(1007, "text message not UTF-8")
        if echo and not self.close_sent:
            self._queue_reply(ws_frame(op, data))
