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

Prints "ready" once listening. The journal file always holds the counts so
far as one JSON object, {"connections": n, "roundTrips": r}, replaced
atomically. A round trip is one the client waited for: each connection's
handshake, and each flight of bytes from the client (bytes sent after it last
received some) that the server answered. SIGTERM or SIGINT stop it.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import sys

CHUNK = 65536


class Relay:
    def __init__(self, args):
        self.target = (args.to, args.to_port)
        self.delay = args.delay_ms / 1000.0
        self.journal = args.journal
        self.connections = 0
        self.round_trips = 0

    def note(self, connections=0, round_trips=0):
        self.connections += connections
        self.round_trips += round_trips
        tmp = self.journal + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"connections": self.connections, "roundTrips": self.round_trips}, f)
        os.replace(tmp, self.journal)

    async def serve(self, client_reader, client_writer):
        loop = asyncio.get_running_loop()
        accepted = loop.time()
        self.note(connections=1, round_trips=1)  # the TCP handshake
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.target)
        except OSError:
            client_writer.transport.abort()
            return
        for writer in (client_writer, server_writer):
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        writers = (client_writer, server_writer)
        # What the client has seen last, in the client's own order of events: its
        # sends as they reach the relay, the server's bytes as they are passed on.
        flight = {"open": False}

        def client_sent():
            flight["open"] = True

        def client_received():
            if flight["open"]:
                flight["open"] = False
                self.note(round_trips=1)
        try:
            await asyncio.gather(
                self.pump(client_reader, server_writer, accepted + 2 * self.delay,
                          on_take=client_sent),
                self.pump(server_reader, client_writer, accepted, on_give=client_received))
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            for writer in writers:
                writer.transport.abort()

    async def pump(self, reader, writer, not_before, on_take=None, on_give=None):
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
                if data and on_take:
                    on_take()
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
                if on_give:
                    on_give()
                try:
                    writer.write(data)
                    await writer.drain()
                except OSError:
                    writer.transport.abort()
                    return

        await asyncio.gather(take(), give())


async def main(args):
    relay = Relay(args)
    relay.note()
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
