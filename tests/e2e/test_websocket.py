"""The example site's WebSocket echo (/lua/ws) through build/tarn, driven by
a real client library (python3-websockets, asyncio API)."""
import asyncio
import os
import unittest

import websockets
from websockets.connection import State
from websockets.frames import OP_BINARY, OP_CONT, OP_TEXT

import tarnlib

# Guards against a hang only; no test measures time.
HANG_GUARD = 120


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, HANG_GUARD))


async def write_fragments(ws, pieces, opcode=OP_TEXT):
    """Sends the pieces as the fragments of one message, as they are (a
    character may be cut between two). Stops once the server has closed:
    it may refuse a message part-way."""
    for i, piece in enumerate(pieces):
        if ws.state is not State.OPEN:
            return
        try:
            await ws.write_frame(i == len(pieces) - 1, OP_CONT if i else opcode, piece)
        except websockets.ConnectionClosed:
            return


class WebSocketEcho(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tarn = tarnlib.Tarn().start()
        cls.addClassCleanup(cls.tarn.stop)
        cls.url = "ws" + cls.tarn.base[len("http"):] + "/lua/ws"

    def tearDown(self):
        # The script never failed (the handler logs a failing script).
        self.assertNotIn("cannot run apis", self.tarn.stdout())

    def connect(self, max_size=1 << 21):
        # Default client settings (it offers permessage-deflate), except
        # that it sends no pings of its own.
        return websockets.connect(self.url, ping_interval=None, max_size=max_size)

    def test_handshake(self):
        async def go():
            async with self.connect() as ws:
                self.assertTrue(ws.open)
                # No extension is agreed: the codec reads plain frames only.
                self.assertIsNone(ws.response_headers.get("Sec-WebSocket-Extensions"))
                self.assertEqual(ws.extensions, [])
        run(go())

    def test_text_echo(self):
        texts = ["hello", "", "grüße ✓ 😀", "x" * 125, "y" * 126, "z" * 1024, "w" * 1025,
                 "".join(chr(ord("a") + i % 26) for i in range(65536)),
                 os.urandom(51200).hex(),  # 100 KiB in one frame
                 "\x00", "a\x00b", "\x00" * 2000, "before \x00", "\x00 after", "\x00".join("x" * 500)]
        self.assertEqual(len(texts[8]), 102400)

        async def go():
            async with self.connect() as ws:
                for text in texts:
                    with self.subTest(length=len(text)):
                        await ws.send(text)
                        self.assertEqual(await ws.recv(), text)
        run(go())

    def test_fragmented_text_message(self):
        messages = [["first part, ", "second, ", "m" * 1500, " end"], ["\x00 in ", "fragments \x00", "\x00"]]

        async def go():
            async with self.connect() as ws:
                for parts in messages:
                    await ws.send(parts)  # one message in several frames
                    self.assertEqual(await ws.recv(), "".join(parts))
        run(go())

    def test_texts_split_inside_characters(self):
        # Fragments cut through two-, three- and four-byte characters and
        # U+0000: the echo is the whole text, one character as it was.
        data = "κόσμε \U0001f600 grüße ✓ \x00 end \U0010ffff".encode()

        async def go():
            async with self.connect() as ws:
                splits = [[data[i:i + size] for i in range(0, len(data), size)] for size in (1, 2, 3, 5, 7)]
                splits += [[data[:at], data[at:]] for at in range(len(data) + 1)]
                for fragments in splits:
                    with self.subTest(sizes=[len(f) for f in fragments]):
                        await write_fragments(ws, fragments)
                        self.assertEqual(await ws.recv(), data.decode())
        run(go())

    def test_invalid_utf8_fails_with_1007(self):
        # An encoded surrogate (which Lua's utf8.len lets pass), a cut
        # character and a stray byte, at the start, in the middle and at
        # the end of a 100 KiB text, in one frame or in fragments of
        # 4 KiB: the connection fails with 1007 and nothing comes back.
        long = b"valid text " * 9310
        faults = {"surrogate": b"\xed\xa0\x80", "cut character": b"\xe2\x82", "stray byte": b"\xff"}
        cases = []
        for name, fault in faults.items():
            for where, data in (("start", fault + long), ("middle", long[:50000] + fault + long[50000:]),
                                ("end", long + fault)):
                cases.append((name, where, data))

        async def go():
            for name, where, data in cases:
                for size in (None, 4096):
                    with self.subTest(fault=name, where=where, fragments=size):
                        pieces = [data] if size is None else [data[i:i + size] for i in range(0, len(data), size)]
                        async with self.connect() as ws:
                            await write_fragments(ws, pieces)
                            with self.assertRaises(websockets.ConnectionClosedError):
                                await ws.recv()
                            self.assertEqual(ws.close_code, 1007)
        run(go())

    def test_sixteen_mebibytes(self):
        limit = 16 << 20
        big_text = ("0123456789abcdef" * (limit // 16))
        big_bytes = os.urandom(limit)
        # 16 MiB of four-byte characters in fragments of 1 MiB + 1, so that
        # a character is cut at every fragment's end.
        emoji = ("\U0001f600" * (limit // 4)).encode()
        pieces = [emoji[i:i + (1 << 20) + 1] for i in range(0, limit, (1 << 20) + 1)]

        async def go():
            async with self.connect(max_size=None) as ws:
                await ws.send(big_text)
                self.assertTrue(await ws.recv() == big_text)
                await ws.send(big_bytes)
                self.assertTrue(await ws.recv() == big_bytes)
                await write_fragments(ws, pieces)
                echo = await ws.recv()
                self.assertTrue(echo == emoji.decode(), "fragmented 16 MiB text")
            # One byte more is refused, announced in one frame or reached
            # by fragments.
            for message, opcode in (([big_bytes + b"!"], OP_BINARY), ([big_text.encode(), b"!"], OP_TEXT)):
                async with self.connect(max_size=None) as ws:
                    await write_fragments(ws, message, opcode)
                    with self.assertRaises(websockets.ConnectionClosedError):
                        await ws.recv()
                    self.assertEqual(ws.close_code, 1009)
        run(go())

    def test_binary_echo(self):
        payloads = [b"\x00\x01\x02\xff", b"", bytes(range(256)) * 4, os.urandom(3000)]

        async def go():
            async with self.connect() as ws:
                for data in payloads:
                    with self.subTest(length=len(data)):
                        await ws.send(data)
                        echo = await ws.recv()
                        self.assertIsInstance(echo, bytes)
                        self.assertEqual(echo, data)
        run(go())

    def test_ping_gets_pong_with_its_payload(self):
        async def go():
            async with self.connect() as ws:
                for data in [b"", b"are you there?", os.urandom(125)]:
                    with self.subTest(length=len(data)):
                        # Resolves only on a pong carrying exactly this payload.
                        await (await ws.ping(data))
                await ws.send("still open")
                self.assertEqual(await ws.recv(), "still open")
        run(go())

    def test_close_handshake(self):
        async def go():
            ws = await self.connect()
            await ws.send("before close")
            self.assertEqual(await ws.recv(), "before close")
            await ws.close()
            self.assertEqual(ws.close_code, 1000)
            await ws.wait_closed()
        run(go())

    def test_twenty_clients_at_once(self):
        async def go():
            clients = await asyncio.gather(*[self.connect() for _ in range(20)])
            try:
                for round_ in range(3):
                    await asyncio.gather(*[ws.send("client %d round %d" % (i, round_))
                                           for i, ws in enumerate(clients)])
                    echoes = await asyncio.gather(*[ws.recv() for ws in clients])
                    self.assertEqual(echoes, ["client %d round %d" % (i, round_) for i in range(20)])
            finally:
                await asyncio.gather(*[ws.close() for ws in clients])
            self.assertEqual([ws.close_code for ws in clients], [1000] * 20)
        run(go())

    def test_plain_request_explains_itself(self):
        response = self.tarn.get("/lua/ws")
        self.assertEqual(response.status, 200)
        self.assertIn(b"WebSocket echo", response.read())
        page = self.tarn.get("/ws.html")
        self.assertEqual(page.status, 200)
        self.assertIn(b"/lua/ws", page.read())


if __name__ == "__main__":
    unittest.main()
