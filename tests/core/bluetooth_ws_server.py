"""A WebSocket server on loopback for the Bluetooth bridge tests (python-websockets).

Writes one JSON object per line to standard output:
  {"event": "listening", "port"}
  {"event": "connected", "path", "headers", "peer_port"}
  {"event": "text", "data"} / {"event": "binary", "size"}
  {"event": "pong", "data"}
  {"event": "closed"}
Reads one JSON command per line from standard input, for the connection opened last, or for
every open connection when the command has "all": true:
  {"cmd": "send", "text"}              one text frame
  {"cmd": "send_big", "size", "char"}  one text frame of `size` copies of `char`
  {"cmd": "binary", "size"}            one binary frame
  {"cmd": "ping", "data"}              a ping; "pong" is reported when its answer came
  {"cmd": "close"}                     the closing handshake
  {"cmd": "drop"}                      the TCP connection ends without a handshake
"""
import asyncio
import json
import sys
import threading

import websockets

current = None
everyone = set()
loop = None


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def handler(ws, path=None):
    global current
    current = ws
    everyone.add(ws)
    emit({"event": "connected", "path": ws.path,
          "headers": {k.lower(): v for k, v in ws.request_headers.raw_items()},
          "peer_port": ws.remote_address[1]})
    try:
        async for message in ws:
            if isinstance(message, str):
                emit({"event": "text", "data": message})
            else:
                emit({"event": "binary", "size": len(message)})
    except websockets.ConnectionClosed:
        pass
    everyone.discard(ws)
    emit({"event": "closed"})


async def run_command(cmd):
    if cmd.get("all"):
        await asyncio.gather(*(run_command_on(ws, cmd) for ws in list(everyone)))
    elif current is not None:
        await run_command_on(current, cmd)


async def run_command_on(ws, cmd):
    kind = cmd.get("cmd")
    try:
        if kind == "send":
            await ws.send(cmd["text"])
        elif kind == "send_big":
            await ws.send(cmd["char"] * cmd["size"])
        elif kind == "binary":
            await ws.send(b"\x00" * cmd["size"])
        elif kind == "ping":
            waiter = await ws.ping(cmd["data"].encode())
            await waiter
            emit({"event": "pong", "data": cmd["data"]})
        elif kind == "close":
            await ws.close()
        elif kind == "drop":
            ws.transport.abort()
    except websockets.ConnectionClosed:
        pass


def read_commands():
    for line in sys.stdin:
        line = line.strip()
        if line:
            asyncio.run_coroutine_threadsafe(run_command(json.loads(line)), loop)
    loop.call_soon_threadsafe(stop.set)


async def main():
    global loop, stop
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        emit({"event": "listening", "port": port})
        threading.Thread(target=read_commands, daemon=True).start()
        await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
