"""A TCP front of the tests' own between FFmpeg and the ingest.

Modes:
  throttle  forwards what the client sends at no more than `rate` bytes a
            second (changeable while it runs; 0 stops reading, None is
            unlimited), the answers at full speed. It
            reads the client only as fast as it forwards and keeps a small
            receive buffer, so the client's own kernel holds the backlog, as
            with an uplink slower than the stream.
  close     accepts each connection and closes it at once, before a byte of
            the RTMP handshake (a load balancer whose back end is down).
  reset     accepts each connection and resets it at once.

hold() stops reading in both directions and keeps the connections open (an
ingest program that hangs); release() reads again.

Usable as a module (Relay) or from the command line:
  python3 relay.py --listen PORT --to HOST:PORT [--mode throttle --rate BYTES]
"""

import argparse
import array
import fcntl
import select
import socket
import struct
import termios
import threading
import time

# The relay's receive buffer on the client side: small, so a few chunks at
# most are acknowledged ahead of the rate.
RECV_BUFFER = 16 * 1024
CHUNK = 4096


class Relay:
    def __init__(self, upstream, mode="throttle", rate=None, listen_port=0, recv_buffer=RECV_BUFFER):
        """recv_buffer: the client side's receive buffer; None keeps the
        system's (a real ingest's, which takes a still screen's output for
        half a minute before its window shuts)."""
        self.upstream = upstream
        self.mode = mode
        self._rate = rate  # bytes a second; None is unlimited
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._held = threading.Event()
        self._held_client = None
        self._clients = []
        self.connections = 0
        self.forwarded = 0  # client bytes passed on upstream
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Set before listen so accepted sockets inherit it (and the window
        # they advertise stays small).
        if recv_buffer is not None:
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, recv_buffer)
        self._sock.bind(("127.0.0.1", listen_port))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._threads = []
        self._open = []
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)

    @property
    def rate(self):
        with self._lock:
            return self._rate

    def set_rate(self, rate):
        with self._lock:
            self._rate = rate

    def hold(self):
        self._held_client = self._clients[-1] if self._clients else None
        self._held.set()

    def release(self):
        self._held.clear()

    def held_queue(self):
        """Bytes that the newest client connection at the hold holds unread."""
        if self._held_client is None:
            return None
        buf = array.array("i", [0])
        try:
            fcntl.ioctl(self._held_client.fileno(), termios.FIONREAD, buf)
        except OSError:
            return None
        return buf[0]

    def close(self):
        self._stop.set()
        self._sock.close()
        for s in list(self._open):
            try:
                s.close()
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            if self.mode == "close":
                client.close()
                continue
            if self.mode == "reset":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
                continue
            try:
                server = socket.create_connection(self.upstream, timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            self._open += [client, server]
            self._clients.append(client)
            for fn, args in ((self._up, (client, server)), (self._down, (server, client))):
                t = threading.Thread(target=fn, args=args, daemon=True)
                t.start()
                self._threads.append(t)

    def _up(self, client, server):
        """Client to server, at the rate: a token bucket of one chunk."""
        client.settimeout(0.2)
        allowance = 0.0
        last = time.monotonic()
        try:
            while not self._stop.is_set():
                rate = self.rate
                now = time.monotonic()
                if rate == 0 or self._held.is_set():
                    # An ingest that stops reading: the client's kernel soon
                    # sees a zero window.
                    time.sleep(0.05)
                    continue
                if rate is None:
                    allowance = CHUNK
                else:
                    allowance = min(allowance + (now - last) * rate, float(CHUNK))
                last = now
                if allowance < 1:
                    time.sleep(min(0.05, (1 - allowance) / rate))
                    continue
                try:
                    data = client.recv(int(allowance))
                except socket.timeout:
                    continue
                if not data:
                    break
                if rate is not None:
                    allowance -= len(data)
                server.sendall(data)
                self.forwarded += len(data)
        except OSError:
            pass
        finally:
            self._shut(client, server)

    def _down(self, server, client):
        try:
            while not self._stop.is_set():
                if self._held.is_set():
                    time.sleep(0.05)
                    continue
                # Waits a little at a time, so a hold is seen at once.
                if not select.select([server], [], [], 0.2)[0]:
                    continue
                data = server.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        finally:
            self._shut(client, server)

    @staticmethod
    def _shut(*socks):
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", default="127.0.0.1:1935")
    ap.add_argument("--mode", default="throttle", choices=["throttle", "close", "reset"])
    ap.add_argument("--rate", type=float, default=None, help="bytes a second")
    a = ap.parse_args()
    host, port = a.to.rsplit(":", 1)
    r = Relay((host, int(port)), a.mode, a.rate, a.listen)
    print(f"relay on {r.port}", flush=True)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        r.close()


if __name__ == "__main__":
    main()
