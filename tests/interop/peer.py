"""A WebSocket peer of another implementation, for the interoperability tests.

    peer.py client URL   connects, checks echoes of text, binary and 1 MiB, a ping and
                         a close with code 1000
    peer.py server       listens on 127.0.0.1 (prints "PORT <n>"), echoes messages,
                         answers "ping-me" with a ping of its own and then
                         "pong-received", and expects the client to close with 1000

Prints "ok" and exits 0 on success; exits 1 with the reason otherwise. Every step is
bounded in time, so the peer always ends by itself.
"""
import asyncio
import os
import sys

import websockets

LIMIT = 60


def check(condition, what):
    if not condition:
        raise AssertionError(what)


async def client(url):
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        await ws.send("hello")
        check(await ws.recv() == "hello", "text echo")
        data = bytes(range(256))
        await ws.send(data)
        check(await ws.recv() == data, "binary echo")
        big = os.urandom(1 << 20)
        await ws.send(big)
        check(await ws.recv() == big, "1 MiB echo")
        pong = await ws.ping(b"ping-data")
        await asyncio.wait_for(pong, 10)
        await ws.close(1000, "done")
        check(ws.close_code == 1000, f"close code {ws.close_code}")


async def server():
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, *_):
        try:
            async for message in ws:
                if message == "ping-me":
                    pong = await ws.ping(b"from-server")
                    await asyncio.wait_for(pong, 10)
                    await ws.send("pong-received")
                else:
                    await ws.send(message)
            done.set_result(ws.close_code)
        except Exception as e:  # reported by the waiting side
            done.set_exception(e)

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                compression=None) as listener:
        print(f"PORT {listener.sockets[0].getsockname()[1]}", flush=True)
        code = await done
    check(code == 1000, f"close code {code}")


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "client" and len(sys.argv) == 3:
        run = client(sys.argv[2])
    elif mode == "server":
        run = server()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        asyncio.run(asyncio.wait_for(run, LIMIT))
    except BaseException as e:  # noqa: BLE001 - the test wants every reason
        print(f"FAIL {type(e).__name__}: {e}", flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
