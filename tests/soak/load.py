"""A small load client for tarn: many connections at once over several
routes, plain HTTP and WebSocket, with exact accounting of every answer.

    load.py --port P [--connections 256] [--seconds 180 | --rounds N]
            [--procs 4] ROUTE...

ROUTE is KIND:PATH[:MARK[:BODY]], KIND one of
    get     GET PATH; a 200 (or a redirect) whose body holds MARK (when
            given) counts as ok
    post    POST PATH with the form body BODY (default title=soak&...), in
            which {seq} stands for the next number of a counter that all
            connections share, starting at 1 - CONNECTIONS: a delete by
            {seq} thus aims at a row added a full round of the connections
            earlier, which exists by then; same check
    json    POST PATH with a small JSON text as the body, same check
    upload  POST PATH with a multipart body: a text field note and a small
            file in the field file; same check
    ws      WebSocket on PATH: a few text messages, each answered by one
            frame (holding MARK when given), then a close handshake
Each connection loop takes the routes in turn. The run ends after SECONDS,
or after every loop has made ROUNDS passes over the routes. Load goes to
127.0.0.1 only. Prints one JSON object with the counts on standard output.

The host answers with HTTP/1.0 and ends each response by closing, so a
response is read to the end of the stream; that end is the normal case
here, not an error (a client that expects Content-Length would count it as
one).
"""
import argparse
import asyncio
import base64
import json
import multiprocessing
import os
import struct
import time

HOST = "127.0.0.1"

# The example site's scripts as routes. The soak test keeps to the plain,
# JSON, SQLite and WebSocket scripts (and a static file); every note it
# adds, it deletes again, so the list stays short.
ROUTES = [
    "get:/lua/hello?name=soak:Hello, soak!",
    "get:/lua/text:A plain text answer.",
    "json:/lua/json:Hello, soak!",
    "get:/lua/notes:Notes",
    "post:/lua/notes::text=soak+note",
    "post:/lua/notes/delete::id={seq}",
    "ws:/lua/ws:soak message",
    "get:/index.html",
]
# Every route of the example site, for the leak and race checks.
ALL_ROUTES = ROUTES + [
    "get:/lua/",
    "get:/lua/go",
    "get:/lua/cookie:visits=",
    "get:/lua/file",
    "post:/lua/echo:soak:name=soak&message=a+b",
    "upload:/lua/upload:soak.bin",
    "get:/lua/uploads/soak.bin",
    "get:/lua/json",
    "get:/lua/ws",
    "get:/ws.html",
    "get:/style.css",
]
WS_MESSAGES = 4
IO_TIMEOUT = 60


class Tally:
    def __init__(self):
        self.c = {}

    def add(self, key, n=1):
        self.c[key] = self.c.get(key, 0) + n


def parse_route(text):
    kind, _, rest = text.partition(":")
    path, _, rest = rest.partition(":")
    mark, _, body = rest.partition(":")
    if kind not in ("get", "post", "json", "upload", "ws") or not path.startswith("/"):
        raise SystemExit("bad route: " + text)
    return kind, path, mark.encode(), body.encode()


def request_body(kind, body, seq):
    if kind == "post":
        body = body or b"title=soak&text=load+test"
        if b"{seq}" in body:
            with seq.get_lock():
                seq.value += 1
                n = seq.value
            body = body.replace(b"{seq}", b"%d" % n)
        return "application/x-www-form-urlencoded", body
    if kind == "json":
        return "application/json", b'{"name":"soak","list":[1,2.5,"x",null],"ok":true,"o":{"a":{}}}'
    if kind == "upload":
        parts = (b'--soakBoundary\r\nContent-Disposition: form-data; name="note"\r\n\r\nsoak\r\n'
                 b'--soakBoundary\r\nContent-Disposition: form-data; name="file"; filename="soak.bin"\r\n'
                 b"Content-Type: application/octet-stream\r\n\r\n" + bytes(range(256)) * 16 +
                 b"\r\n--soakBoundary--\r\n")
        return "multipart/form-data; boundary=soakBoundary", parts
    return None, b""


async def connect(port, t):
    """(reader, writer) of a new connection, or None, counted as an error."""
    try:
        return await asyncio.wait_for(asyncio.open_connection(HOST, port), IO_TIMEOUT)
    except (OSError, asyncio.TimeoutError):
        t.add("error_connect")
        return None


async def http(route, port, t, seq):
    kind, path, mark, body = route
    ctype, body = request_body(kind, body, seq)
    head = "%s %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n" % (
        "GET" if kind == "get" else "POST", path, HOST, port)
    if ctype:
        head += "Content-Type: %s\r\nContent-Length: %d\r\n" % (ctype, len(body))
    conn = await connect(port, t)
    if conn is None:
        return
    reader, writer = conn
    try:
        writer.write(head.encode() + b"\r\n" + body)
        await writer.drain()
        data = await asyncio.wait_for(reader.read(), IO_TIMEOUT)
    except asyncio.TimeoutError:
        t.add("error_timeout")
        return
    except OSError:
        t.add("error_reset")
        return
    finally:
        writer.close()
    t.add("bytes", len(data))
    status = parse_status(data)
    if status is None:
        t.add("error_no_status")
    elif status == 503:
        t.add("busy_503")  # the pool's intended limit
    elif status not in (200, 302, 303):
        t.add("error_status_%d" % status)
    elif mark and mark not in data.partition(b"\r\n\r\n")[2]:
        t.add("error_body")
    else:
        t.add("ok_" + kind)


def parse_status(data):
    line = data.split(b"\r\n", 1)[0].split()
    if len(line) >= 2 and line[0].startswith(b"HTTP/1.") and line[1].isdigit():
        return int(line[1])
    return None


def ws_frame(opcode, payload):
    key = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    else:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    if b1 & 0x80:
        raise ValueError("masked frame from the server")
    return b0 & 0x0F, await reader.readexactly(n)


async def websocket(route, port, t):
    _, path, mark, _ = route
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, HOST, port, key)
    conn = await connect(port, t)
    if conn is None:
        return
    reader, writer = conn
    try:
        writer.write(head.encode())
        answer = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), IO_TIMEOUT)
        status = parse_status(answer)
        if status == 503:
            t.add("busy_503")
            return
        if status != 101:
            t.add("error_ws_upgrade")
            return
        for i in range(WS_MESSAGES):
            writer.write(ws_frame(1, b"soak message %d" % i))
            opcode, payload = await asyncio.wait_for(read_frame(reader), IO_TIMEOUT)
            if opcode not in (1, 2) or (mark and mark not in payload):
                t.add("error_ws_reply")
                return
            t.add("ok_ws_message")
        writer.write(ws_frame(8, struct.pack("!H", 1000)))
        await writer.drain()
        # The script may answer the close or simply end; either way the
        # host closes the connection afterwards.
        await asyncio.wait_for(reader.read(), IO_TIMEOUT)
        t.add("ok_ws")
    except asyncio.TimeoutError:
        t.add("error_timeout")
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
        t.add("error_ws_protocol")
    finally:
        writer.close()


async def loop(index, routes, port, deadline, rounds, t, seq):
    n = 0
    while True:
        if rounds is not None and n >= rounds * len(routes):
            return
        if rounds is None and time.monotonic() >= deadline:
            return
        route = routes[(index + n) % len(routes)]
        n += 1
        if route[0] == "ws":
            await websocket(route, port, t)
        else:
            await http(route, port, t, seq)


def worker(args):
    index0, count, routes, port, seconds, rounds, out, seq = args
    t = Tally()
    deadline = time.monotonic() + seconds

    async def main():
        await asyncio.gather(*(loop(index0 + i, routes, port, deadline, rounds, t, seq) for i in range(count)))

    asyncio.run(main())
    out.put(t.c)


def run(port, routes, connections, seconds, rounds, procs):
    """Runs the load in `procs` processes; returns the summed counts."""
    procs = max(1, min(procs, connections))
    out = multiprocessing.Queue()
    seq = multiprocessing.Value("q", -connections)
    jobs, start = [], 0
    for p in range(procs):
        count = connections // procs + (1 if p < connections % procs else 0)
        proc = multiprocessing.Process(target=worker, args=((start, count, routes, port, seconds, rounds, out, seq),))
        proc.start()
        jobs.append(proc)
        start += count
    total = Tally()
    for _ in jobs:
        for k, v in out.get().items():
            total.add(k, v)
    for proc in jobs:
        proc.join()
    return total.c


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--connections", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=180)
    ap.add_argument("--rounds", type=int, default=None)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("routes", nargs="+")
    a = ap.parse_args()
    routes = [parse_route(r) for r in a.routes]
    began = time.monotonic()
    counts = run(a.port, routes, a.connections, a.seconds, a.rounds, a.procs)
    counts["seconds"] = round(time.monotonic() - began, 1)
    print(json.dumps(counts, sort_keys=True))


if __name__ == "__main__":
    main()
