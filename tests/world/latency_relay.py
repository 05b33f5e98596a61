#!/usr/bin/python3
"""A TCP relay that puts a network distance between a client and a server.

The kernel of the test machine has no netem, so the delay is added here: every
byte is passed on `delay` seconds after it arrived, in each direction, which
makes a round-trip time of twice the delay. A new connection also waits one
round-trip time before the client's first bytes go on, as they would behind
the SYN and SYN-ACK of a distant peer (the relay itself accepts at once).

Command line:
    latency_relay.py --listen ADDR --port N --to ADDR --to-port N
                     --delay-ms D --journal CONNECTIONS.jsonl

Prints "ready" once listening. Every accepted connection appends one line to
the journal ({"connection": n, "time": t}). SIGTERM or SIGINT stop it.
"""

import argparse
import asyncio
import json
import signal
import socket
import sys
import time

CHUNK = 65536


class Relay:
    def __init__(self, args):
        self.target = (args.to, args.to_port)
        self.delay = args.delay_ms / 1000.0
        self.journal = args.journal
        self.count = 0

    def note(self):
        self.count += 1
        with open(self.journal, "a", encoding="utf-8") as f:
            f.write(json.dumps({"connection": self.count, "time": time.time()}) + "\n")

    async def serve(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        self.note()
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            client_writer.transport.abort()
            return
        for writer in (client_writer, server_writer):
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        writers = (client_writer, server_writer)
        try:
            await asyncio.gather(
                self.pump(client_reader, server_writer, accepted + 2 * self.delay),
                self.pump(server_reader, client_writer, accepted))
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            for writer in writers:
                writer.transport.abort()

    async def pump(self, reader, writer, not_before):
        """Passes each chunk on `delay` after it came (and not before `not_before`)."""
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def take():
            while True:
                try:
                    data = await reader.read(CHUNK)
                except OSError:
                    data = None  # reset: passed on as an abort
                await queue.put((max(loop.time(), not_before) + self.delay, data))
                if not data:
                    return

        async def give():
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    writer.transport.abort()
                    return
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                try:
                    writer.write(data)
                    await writer.drain()
                except OSError:
                    writer.transport.abort()
                    return

        await asyncio.gather(take(), give())


async def main(args):
    relay = Relay(args)
    open(args.journal, "w").close()
    server = await asyncio.start_server(relay.serve, args.listen, args.port,
                                        reuse_address=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("ready", flush=True)
    async with server:
        await stop.wait()
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--to", required=True)
    p.add_argument("--to-port", type=int, required=True)
    p.add_argument("--delay-ms", type=float, required=True)
    p.add_argument("--journal", required=True)
    return p.parse_args(argv)


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args(sys.argv[1:]))))
