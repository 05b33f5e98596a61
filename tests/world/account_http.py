"""HTTP and TLS of the fake account service: connections, their switches, the journal of
every request (see account_service.py)."""

import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from account_handlers import answer_request, route
from account_scenario import Answer, Request, ScenarioError, connection_switches, envelope

MAX_BODY = 16 * 1024 * 1024
CONNECTION_TIMEOUT = 30.0


class Journal:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.seq = 0

    def write(self, record):
        # Opened per line so tests may truncate or replace the file freely.
        with self.lock:
            self.seq += 1
            record = {"seq": self.seq, **record}
            line = json.dumps(record, ensure_ascii=False) + "\n"
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()
                os.fsync(f.fileno())


def header_maps(message):
    pairs = [[k, v] for k, v in message.items()]
    original, lower = {}, {}
    for k, v in pairs:
        original[k] = f"{original[k]}, {v}" if k in original else v
        low = k.lower()
        lower[low] = f"{lower[low]}, {v}" if low in lower else v
    return pairs, original, lower


# ---------------------------------------------------------------- HTTP


def reject(constant):
    raise ValueError(f"{constant} is not JSON")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BrenvikAccount/1.0"
    # Headers and body leave in two writes: without this the body waits for
    # the peer's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True

    def do_any(self):
        try:
            body = self.read_body()
        except (ValueError, OSError) as err:
            self.log_message("bad request body: %s", err)
            self.close_connection = True
            return
        self.serve(body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_any

    def do_HEAD(self):
        self.serve(b"", head=True)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError(f"bad Content-Length {length}")
        return self.rfile.read(length)

    def read_chunked(self):
        data = bytearray()
        while True:
            size = int(self.rfile.readline(1024).split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline(1024).strip():
                    pass  # trailer fields
                return bytes(data)
            data += self.rfile.read(size)
            self.rfile.readline(1024)
            if len(data) > MAX_BODY:
                raise ValueError("chunked body too large")

    def serve(self, body, head=False):
        target = urlsplit(self.path)
        pairs, original, lower = header_maps(self.headers)
        text = body.decode("utf-8", errors="replace")
        try:
            parsed, valid = json.loads(body, parse_constant=reject), True
        except ValueError:
            parsed, valid = None, False
        req = Request(self.command, target.path, lower, body, parsed, valid, target.query)
        record = {
            "time": time.time(), "method": self.command, "target": self.path,
            "path": target.path, "rawQuery": target.query,
            "query": parse_qs(target.query, keep_blank_values=True),
            "headers": original, "headerList": pairs, "headersLower": lower,
            "body": text, "json": parsed, "jsonValid": valid,
        }
        routed = route(self.command, target.path)
        record["endpoint"] = None if isinstance(routed, Answer) else routed[0]
        record["connection"], record["connectionRequest"] = \
            self.server.count_request(self.request)
        keep_alive, close_after, drop_after = \
            connection_switches(self.server.scenario_path)
        if drop_after is not None and self.server.answers >= drop_after:
            answer = Answer(0, b"", drop=True, fault="dropAfterAnswers")
            record["answer"] = {"httpStatus": 0, "fault": answer.fault}
        else:
            try:
                answer = answer_request(self.server.scenario_path, req, routed)
                record["answer"] = {"httpStatus": answer.status,
                                    "fault": answer.fault}
            except (ScenarioError, ValueError, TypeError, AttributeError) as err:
                answer = envelope(500, f"scenario error: {err}")
                record["error"] = str(err)
                self.log_message("scenario error: %s", err)
        self.server.journal.write(record)
        if not keep_alive:
            answer.headers = [("Connection", "close")]
        self.send(answer, head)
        if answer.drop or answer.truncate:
            return
        if self.server.count_answer() == drop_after:
            self.close_connection = True
            self.server.dropped.add(self.request)
        elif close_after:
            self.close_connection = True

    def send(self, answer, head):
        if answer.delay:
            time.sleep(answer.delay)
        if answer.drop:
            self.close_connection = True
            self.server.dropped.add(self.request)
            return
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(answer.body)))
        for name, value in answer.headers or ():
            self.send_header(name, value)
        self.end_headers()
        if answer.truncate:
            # The body breaks off: Content-Length promised more than comes.
            self.wfile.write(answer.body[: len(answer.body) // 2])
            self.close_connection = True
            self.server.dropped.add(self.request)
        elif not head:
            self.wfile.write(answer.body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, context, scenario_path, journal):
        self.context = context
        self.scenario_path = scenario_path
        self.journal = journal
        self.dropped = set()
        self.counts = threading.Lock()
        self.connections = 0
        self.requests_on = {}  # TLS socket -> (connection number, requests)
        self.answers = 0
        family = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.address_family = family
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # slow or failing client never holds up the accept loop.
        request.settimeout(CONNECTION_TIMEOUT)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as err:
            sys.stderr.write(f"TLS handshake with {client_address}: {err}\n")
            return
        with self.counts:
            self.connections += 1
            self.requests_on[tls] = (self.connections, 0)
        try:
            Handler(tls, client_address, self)
        except (ssl.SSLError, OSError) as err:
            sys.stderr.write(f"connection {client_address}: {err}\n")
        finally:
            with self.counts:
                self.requests_on.pop(tls, None)
            self.close_tls(tls)

    def count_request(self, tls):
        """(connection number, number of this request on it)."""
        with self.counts:
            number, served = self.requests_on.get(tls, (0, 0))
            self.requests_on[tls] = (number, served + 1)
            return number, served + 1

    def count_answer(self):
        with self.counts:
            self.answers += 1
            return self.answers

    def close_tls(self, tls):
        if tls in self.dropped:
            self.dropped.discard(tls)
        else:
            try:
                tls.settimeout(1.0)
                tls.unwrap()  # a clean close_notify after a real answer
            except (ssl.SSLError, OSError, ValueError):
                pass
        tls.close()
