"""The example site's WebSocket echo (/lua/ws) through build/tarn, driven by
a real client library (python3-websockets, asyncio API)."""
import asyncio
import os
import unittest

import websockets

import tarnlib

# Guards against a hang only; no test measures time.
HANG_GUARD = 120


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, HANG_GUARD))


class WebSocketEcho(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tarn = tarnlib.Tarn().start()
        cls.addClassCleanup(cls.tarn.stop)
        cls.url = "ws" + cls.tarn.base[len("http"):] + "/lua/ws"

    def tearDown(self):
        # The script never failed (the handler logs a failing script).
        self.assertNotIn("cannot run apis", self.tarn.stdout())

    def connect(self):
        # Default client settings (it offers permessage-deflate), except
        # that it sends no pings of its own.
        return websockets.connect(self.url, ping_interval=None, max_size=1 << 21)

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
                 os.urandom(51200).hex()]  # 100 KiB in one frame
        self.assertEqual(len(texts[-1]), 102400)

        async def go():
            async with self.connect() as ws:
                for text in texts:
                    with self.subTest(length=len(text)):
                        await ws.send(text)
                        self.assertEqual(await ws.recv(), text)
        run(go())

    def test_fragmented_text_message(self):
        parts = ["first part, ", "second, ", "m" * 1500, " end"]

        async def go():
            async with self.connect() as ws:
                await ws.send(parts)  # one message in four frames
                self.assertEqual(await ws.recv(), "".join(parts))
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
