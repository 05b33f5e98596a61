"""A stand-in IKE daemon on a control socket, for answers a real charon never gives.

    python3 fake_daemon.py SOCKET SCENARIO_FILE

Every registration is confirmed. "list-sas" is answered with the scenario's "events" (one
"list-sa" event each) and then its "answer"; any other command with {"success": "yes"}. With
"silent": true nothing is ever answered (a daemon that accepts and then hangs). A value in the
scenario is a text, a list of texts or an object (a section). Prints "ready" once it listens.
"""

import json
import os
import select
import socket
import struct
import sys

CMD_REQUEST, CMD_RESPONSE, EVENT_REGISTER, EVENT_UNREGISTER, EVENT_CONFIRM, EVENT = 0, 1, 3, 4, 5, 7


def encode_message(message):
    out = b""
    for name, value in message.items():
        key = name.encode()
        head = bytes([len(key)]) + key
        if isinstance(value, dict):
            out += b"\x01" + head + encode_message(value) + b"\x02"
        elif isinstance(value, list):
            out += b"\x04" + head
            for item in value:
                data = item.encode("utf-8", "surrogateescape")
                out += b"\x05" + struct.pack(">H", len(data)) + data
            out += b"\x06"
        else:
            data = value.encode("utf-8", "surrogateescape")
            out += b"\x03" + head + struct.pack(">H", len(data)) + data
    return out


def segment(kind, name=None, message=None):
    packet = bytes([kind])
    if name is not None:
        packet += bytes([len(name)]) + name.encode()
    packet += encode_message(message or {})
    return struct.pack(">I", len(packet)) + packet


def read_packet(conn, buffers):
    """The next whole packet on `conn` as (type, name), None when more bytes are needed."""
    data = buffers[conn]
    if len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
        return None
    length = struct.unpack(">I", data[:4])[0]
    packet, buffers[conn] = data[4:4 + length], data[4 + length:]
    kind, name = packet[0], ""
    if kind in (CMD_REQUEST, EVENT_REGISTER, EVENT_UNREGISTER, EVENT):
        name = packet[2:2 + packet[1]].decode()
    return kind, name


def reply(kind, name, scenario):
    if kind in (EVENT_REGISTER, EVENT_UNREGISTER):
        return segment(EVENT_CONFIRM)
    if kind != CMD_REQUEST:
        return b""
    if name != "list-sas":
        return segment(CMD_RESPONSE, message={"success": "yes"})
    events = b"".join(segment(EVENT, "list-sa", e) for e in scenario.get("events", []))
    return events + segment(CMD_RESPONSE, message=scenario.get("answer", {}))


def main():
    path = sys.argv[1]
    with open(sys.argv[2]) as f:
        scenario = json.load(f)
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(16)
    print("ready", flush=True)
    buffers = {}
    while True:
        ready, _, _ = select.select([server, *buffers], [], [])
        for conn in ready:
            if conn is server:
                buffers[server.accept()[0]] = b""
                continue
            data = conn.recv(65536)
            if not data:
                del buffers[conn]
                conn.close()
                continue
            buffers[conn] += data
            while not scenario.get("silent"):
                packet = read_packet(conn, buffers)
                if packet is None:
                    break
                conn.sendall(reply(*packet, scenario))


if __name__ == "__main__":
    main()
