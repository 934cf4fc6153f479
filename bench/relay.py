"""A long network path in userspace: a TCP relay that holds each direction's bytes
for half a set round trip, in order, and logs every chunk of every connection.

    python3 bench/relay.py --listen 127.0.0.5:443 --upstream 127.0.0.2:443 --rtt-ms 50 --log FILE

The kernel here has no netem, so the path is made in userspace (bench/README.md):

- Each direction is held RTT/2: a chunk the relay reads at t is written on at t + RTT/2
  (or later, see below), in the order it was read.
- The connection's opening costs a round trip: the kernel completes the client's connect
  at once, so the client's bytes are treated as sent no earlier than accept + RTT (when
  its SYN-ACK would have come back), then held RTT/2 like any other.
- The server's sending follows TCP slow start: an initial window of 10 segments, grown
  by every byte acknowledged, an acknowledgement coming back one RTT after the bytes
  left the server. So a client that waits for N bytes pays round trips, as it would on
  a real path, not just N bytes' transfer time.

Both relay sockets have TCP_NODELAY, so the relay itself adds no Nagle wait. Each line
of the log is a JSON object: {"conn", "ev", "t", ...} with t on the wall clock (epoch
seconds). Events: "open" (accept), "c2s"/"s2c" per chunk with "sent" (when the sender
wrote it, as the relay read it, or when slow start let it go), "arrive" (when it reaches
the far end), "read" (when the relay read it), "n" bytes and the TLS records that start in it ("rec": [[type, length]]),
"tls" (the ServerHello: negotiated version and cipher suite), "close".
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import json
import socket
import sys
import time

MSS = 1448
INITIAL_WINDOW = 10 * MSS

CIPHERS = {
    0x1301: "TLS_AES_128_GCM_SHA256", 0x1302: "TLS_AES_256_GCM_SHA384",
    0x1303: "TLS_CHACHA20_POLY1305_SHA256",
    0xC02B: "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02C: "ECDHE-ECDSA-AES256-GCM-SHA384",
    0xCCA9: "ECDHE-ECDSA-CHACHA20-POLY1305", 0xC02F: "ECDHE-RSA-AES128-GCM-SHA256",
    0xC030: "ECDHE-RSA-AES256-GCM-SHA384", 0xCCA8: "ECDHE-RSA-CHACHA20-POLY1305",
}
VERSIONS = {0x0301: "TLS 1.0", 0x0302: "TLS 1.1", 0x0303: "TLS 1.2", 0x0304: "TLS 1.3"}


class Records:
    """Splits one direction's bytes into TLS records (their headers are always in the
    clear) and keeps the body of the first one, where a server's ServerHello is."""

    def __init__(self):
        self.head = b""
        self.left = 0            # body bytes of the current record still to come
        self.first = None        # body of the first record, once complete
        self._first = b""
        self._count = 0

    def feed(self, data: bytes) -> "list[list[int]]":
        out = []
        while data:
            if self.left:
                take = min(self.left, len(data))
                if self._count == 1:
                    self._first += data[:take]
                self.left -= take
                data = data[take:]
                if not self.left and self._count == 1:
                    self.first = self._first
                continue
            need = 5 - len(self.head)
            self.head += data[:need]
            data = data[need:]
            if len(self.head) == 5:
                rtype, length = self.head[0], int.from_bytes(self.head[3:5], "big")
                out.append([rtype, length])
                self._count += 1
                self.head = b""
                self.left = length
        return out


def server_hello(body: bytes) -> "dict | None":
    """Version and cipher suite of a ServerHello handshake message."""
    try:
        if body[0] != 2:
            return None
        p = 4
        version = int.from_bytes(body[p:p + 2], "big")
        p += 2 + 32
        p += 1 + body[p]
        cipher = int.from_bytes(body[p:p + 2], "big")
        p += 3
        end = p + 2 + int.from_bytes(body[p:p + 2], "big")
        p += 2
        while p + 4 <= end:
            etype, elen = int.from_bytes(body[p:p + 2], "big"), int.from_bytes(body[p + 2:p + 4], "big")
            if etype == 0x002B and elen == 2:
                version = int.from_bytes(body[p + 4:p + 6], "big")
            p += 4 + elen
        return {"version": VERSIONS.get(version, hex(version)), "cipher": CIPHERS.get(cipher, f"0x{cipher:04x}")}
    except IndexError:
        return None


class Relay:
    def __init__(self, upstream: "tuple[str, int]", rtt: float, log):
        self.upstream = upstream
        self.rtt = rtt
        self.log = log
        self.next_id = 0

    def emit(self, **ev) -> None:
        self.log.write(json.dumps(ev) + "\n")
        self.log.flush()

    async def handle(self, c_reader, c_writer) -> None:
        conn = self.next_id
        self.next_id += 1
        opened = time.time()
        self.emit(conn=conn, ev="open", t=opened, peer=str(c_writer.get_extra_info("peername")))
        try:
            s_reader, s_writer = await asyncio.open_connection(*self.upstream)
        except OSError as e:
            self.emit(conn=conn, ev="close", t=time.time(), error=str(e))
            c_writer.close()
            return
        for w in (c_writer, s_writer):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        half = self.rtt / 2
        # A stream's client never half-closes on purpose: when either side is done (and
        # what it sent has arrived), the connection is closed both ways.
        pumps = [asyncio.ensure_future(p) for p in (
            self.pump(conn, "c2s", c_reader, s_writer, lambda t: max(t, opened + self.rtt), half, False),
            self.pump(conn, "s2c", s_reader, c_writer, lambda t: t, half, True))]
        await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        self.emit(conn=conn, ev="close", t=time.time())
        for w in (c_writer, s_writer):
            w.close()
        for p in pumps:
            p.cancel()
        await asyncio.gather(*pumps, return_exceptions=True)

    async def pump(self, conn, direction, reader, writer, earliest, half, slow_start) -> None:
        queue: asyncio.Queue = asyncio.Queue()
        records = Records()

        async def read() -> None:
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    now = time.time()
                    await queue.put((earliest(now), now, data))
            finally:
                await queue.put(None)

        async def write() -> None:
            # Times are the path's own: when the sender wrote a piece (as soon as it was
            # read and, for the server, its window let it go) and when it arrives.
            sent = collections.deque()       # (send time, bytes) not yet acknowledged
            acked = 0
            last = 0.0
            reported_hello = False
            while True:
                item = await queue.get()
                if item is None:
                    break
                t, read_at, data = item
                while data:
                    v = max(t, last)
                    allowed = len(data)
                    if slow_start and self.rtt > 0:
                        while sent and sent[0][0] + self.rtt <= v:
                            acked += sent.popleft()[1]
                        allowed = INITIAL_WINDOW + acked - sum(n for _, n in sent)
                        if allowed <= 0:
                            last = sent[0][0] + self.rtt
                            continue
                    piece, data = data[:allowed], data[allowed:]
                    last = v
                    arrive = v + half
                    delay = arrive - time.time()
                    if delay > 0:
                        await asyncio.sleep(delay)
                    try:
                        writer.write(piece)
                        await writer.drain()
                    except (ConnectionError, OSError):
                        return
                    if slow_start and self.rtt > 0:
                        sent.append((v, len(piece)))
                    self.emit(conn=conn, ev=direction, t=time.time(), read=read_at, sent=v, arrive=arrive,
                              n=len(piece), rec=records.feed(piece))
                    if not reported_hello and direction == "s2c" and records.first is not None:
                        reported_hello = True
                        hello = server_hello(records.first)
                        if hello:
                            self.emit(conn=conn, ev="tls", t=time.time(), **hello)
            try:
                if writer.can_write_eof():
                    writer.write_eof()
            except (ConnectionError, OSError):
                pass

        await asyncio.gather(read(), write())


async def main_async(args) -> None:
    host, port = args.listen.rsplit(":", 1)
    uhost, uport = args.upstream.rsplit(":", 1)
    log = open(args.log, "a") if args.log else sys.stdout
    relay = Relay((uhost, int(uport)), args.rtt_ms / 1000, log)
    server = await asyncio.start_server(relay.handle, host, int(port), reuse_address=True)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", required=True, help="ADDR:PORT")
    ap.add_argument("--upstream", required=True, help="ADDR:PORT")
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--log", help="the per-connection log (JSON lines); stdout without it")
    args = ap.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
