#!/usr/bin/env python3
"""Test servers for the network tests: an HTTP(S) server with routes that the test sets, or a CONNECT proxy.

server mode: answers each request by the first route of the --routes JSON file (read anew for every request, so the
test may rewrite it between requests; write it whole and rename it into place) whose path matches the request's path
(exactly, or as a prefix when "prefix" is true; the query is not part of the path unless the route's path has a
"?", then the whole target is compared) and, when the route names a "host", whose Host header names that host.
No matching route: 404. One request per connection; the server closes it after the answer. A route (every field
optional but "path"):
  status (200), reason (absent: the usual phrase; null: none, the status line ends after the code),
  headers [[name, value], ...] sent as they are and in order, body_b64 or body_file (the body),
  length (true: a Content-Length is added unless the headers hold one), chunked (Transfer-Encoding: chunked),
  chunk_size (bytes written at a time, 16384), delay (seconds before the answer), chunk_delay (seconds between
  pieces), cut_after (close the connection after that many body bytes), endless_headers (header lines for ever),
  raw_b64 (these bytes instead of an answer, then close), hang (never answer; wait for the client to go),
  endless (the body, or chunk_size bytes when it is empty, sent again and again until the client goes; no
  Content-Length is added), head_byte_delay (seconds between the bytes of the status line and header lines).
The log (--log, JSON lines) has per connection: {"event": "connected"}, {"event": "request", method, target,
version, headers: [[name, value]...] as received (latin-1), body_b64}, then one ending: "answered" (all sent, closed
by the server), "cut" (closed on purpose before the end), "client_closed" (the client went before the answer was
complete), or "tls_failed" (no handshake); every entry has "connection" (a number from 1) and "sent" (body bytes).

proxy mode: a CONNECT proxy; logs {"event": "tunnel", "target": "host:port", headers} and tunnels the bytes. Any
other method gets 405.

Both modes write the port they listen on to the --ready file (renamed into place) once they accept connections.
"""
import argparse
import base64
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
from http import HTTPStatus

MAX_HEAD = 256 * 1024


class Log:
    def __init__(self, path):
        self.file = open(path, "a", buffering=1, encoding="ascii")
        self.lock = threading.Lock()
        self.next_id = 0

    def new_connection(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    def write(self, entry):
        with self.lock:
            self.file.write(json.dumps(entry, ensure_ascii=True) + "\n")


class ClientGone(Exception):
    pass


def read_head(stream):
    """The request line and header lines (latin-1), or None when the client sent nothing."""
    lines = []
    size = 0
    while True:
        line = stream.readline(MAX_HEAD)
        if not line:
            return None if not lines else lines
        size += len(line)
        if size > MAX_HEAD:
            raise ValueError("request head too large")
        line = line.decode("latin-1").rstrip("\r\n")
        if not line:
            if not lines:
                continue
            return lines
        lines.append(line)


def parse_headers(lines):
    headers = []
    for line in lines:
        name, _, value = line.partition(":")
        headers.append([name, value.strip(" \t")])
    return headers


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def read_body(stream, headers):
    if (header_value(headers, "transfer-encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size_line = stream.readline(1024)
            if not size_line:
                return body
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while stream.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return body
            body += stream.read(size)
            stream.readline(1024)
    length = header_value(headers, "content-length")
    if length and length.isdigit():
        return stream.read(int(length))
    return b""


def load_routes(path):
    try:
        with open(path, encoding="utf-8") as file:
            return json.load(file)
    except FileNotFoundError:
        return []


def host_name(headers):
    """The Host header's name, without the port, lower case."""
    host = (header_value(headers, "host") or "").strip().lower()
    if host.startswith("["):
        return host.split("]", 1)[0] + "]"
    return host.rsplit(":", 1)[0] if ":" in host else host


def find_route(routes, target, host):
    path = target.split("?", 1)[0]
    for route in routes:
        if route.get("host") and route["host"].lower() != host:
            continue
        wanted = route["path"]
        subject = target if "?" in wanted else path
        if route.get("prefix") and subject.startswith(wanted):
            return route
        if subject == wanted:
            return route
    return None


class Connection:
    """Writes to the client and notices when it goes."""

    def __init__(self, sock):
        self.sock = sock

    def client_gone(self, timeout):
        """Waits up to `timeout` seconds; True as soon as the client has closed its side."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            readable, _, _ = select.select([self.sock], [], [], min(remaining, 0.05))
            if readable:
                try:
                    if not self.sock.recv(4096):
                        return True
                except ssl.SSLWantReadError:
                    pass
                except (OSError, ssl.SSLError):
                    return True

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            raise ClientGone()


def answer(conn, route, state):
    if route.get("hang"):
        while not conn.client_gone(3600):
            pass
        raise ClientGone()
    if route.get("delay") and conn.client_gone(route["delay"]):
        raise ClientGone()
    if "raw_b64" in route:
        conn.send(base64.b64decode(route["raw_b64"]))
        return "answered"
    status = route.get("status", 200)
    if "reason" not in route:
        try:
            reason = HTTPStatus(status).phrase
        except ValueError:
            reason = ""
        line = f"HTTP/1.1 {status} {reason}"
    elif route["reason"] is None:
        line = f"HTTP/1.1 {status}"
    else:
        line = f"HTTP/1.1 {status} {route['reason']}"
    head = [line]
    headers = route.get("headers", [])
    head += [f"{name}: {value}" for name, value in headers]
    if route.get("endless_headers"):
        conn.send(("\r\n".join(head) + "\r\n").encode("latin-1"))
        number = 0
        while True:
            number += 1
            conn.send(f"X-Endless-{number}: {'a' * 64}\r\n".encode("latin-1"))
    if "body_file" in route:
        with open(route["body_file"], "rb") as file:
            body = file.read()
    else:
        body = base64.b64decode(route.get("body_b64", ""))
    names = {name.lower() for name, _ in headers}
    chunked = route.get("chunked", False)
    endless = route.get("endless", False)
    if chunked and "transfer-encoding" not in names:
        head.append("Transfer-Encoding: chunked")
    elif not chunked and not endless and route.get("length", True) and "content-length" not in names:
        head.append(f"Content-Length: {len(body)}")
    if "connection" not in names:
        head.append("Connection: close")
    head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
    head_byte_delay = route.get("head_byte_delay", 0)
    if head_byte_delay:
        for index in range(len(head_bytes)):
            if index > 0 and conn.client_gone(head_byte_delay):
                raise ClientGone()
            conn.send(head_bytes[index:index + 1])
    else:
        conn.send(head_bytes)

    size = max(1, route.get("chunk_size", 16384))
    cut_after = route.get("cut_after")
    chunk_delay = route.get("chunk_delay", 0)
    if endless:
        piece = body or b"x" * size
        framed = f"{len(piece):x}\r\n".encode() + piece + b"\r\n" if chunked else piece
        while True:
            if chunk_delay and conn.client_gone(chunk_delay):
                raise ClientGone()
            conn.send(framed)
            state["sent"] += len(piece)
    offset = 0
    while offset < len(body):
        if offset > 0 and chunk_delay and conn.client_gone(chunk_delay):
            raise ClientGone()
        piece = body[offset:offset + size]
        if cut_after is not None and offset + len(piece) >= cut_after:
            piece = piece[:cut_after - offset]
            conn.send(f"{len(piece):x}\r\n".encode() + piece if chunked else piece)
            state["sent"] += len(piece)
            return "cut"
        conn.send(f"{len(piece):x}\r\n".encode() + piece + b"\r\n" if chunked else piece)
        offset += len(piece)
        state["sent"] += len(piece)
    if cut_after is not None and cut_after <= len(body):
        return "cut"
    if chunked:
        conn.send(b"0\r\n\r\n")
    return "answered"


def serve(options, log):
    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            number = log.new_connection()
            state = {"sent": 0}
            log.write({"event": "connected", "connection": number, "sent": 0})
            sock = self.request
            if isinstance(sock, ssl.SSLSocket):
                try:
                    sock.do_handshake()
                except (OSError, ssl.SSLError) as error:
                    log.write({"event": "tls_failed", "connection": number, "sent": 0, "error": str(error)})
                    return
            stream = sock.makefile("rb")
            ending = "client_closed"
            try:
                lines = read_head(stream)
                if lines is None:
                    raise ClientGone()
                method, _, rest = lines[0].partition(" ")
                target, _, version = rest.partition(" ")
                headers = parse_headers(lines[1:])
                body = read_body(stream, headers)
                log.write({"event": "request", "connection": number, "sent": 0, "method": method, "target": target,
                           "version": version, "headers": headers,
                           "body_b64": base64.b64encode(body).decode()})
                route = find_route(load_routes(options.routes), target, host_name(headers)) or {"status": 404}
                ending = answer(Connection(sock), route, state)
            except ClientGone:
                ending = "client_closed"
            except (OSError, ssl.SSLError, ValueError):
                ending = "client_closed"
            log.write({"event": ending, "connection": number, "sent": state["sent"]})
            try:
                if isinstance(sock, ssl.SSLSocket) and ending == "answered":
                    # close_notify, so that a body that ends with the connection ends cleanly
                    sock.settimeout(1)
                    sock.unwrap()
            except (OSError, ssl.SSLError):
                pass

    return Handler


def tunnel(options, log):
    class Handler(socketserver.StreamRequestHandler):
        rbufsize = 0  # nothing the client sends after the CONNECT head stays behind in a buffer

        def handle(self):
            lines = read_head(self.rfile)
            if not lines:
                return
            method, _, rest = lines[0].partition(" ")
            target = rest.partition(" ")[0]
            headers = parse_headers(lines[1:])
            if method != "CONNECT":
                log.write({"event": "refused", "method": method, "target": target, "headers": headers})
                self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            host, _, port = target.rpartition(":")
            try:
                upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            except (OSError, ValueError):
                log.write({"event": "unreachable", "target": target, "headers": headers})
                self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            log.write({"event": "tunnel", "target": target, "headers": headers})
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            upstream.settimeout(None)
            sockets = [self.request, upstream]
            try:
                while True:
                    readable, _, _ = select.select(sockets, [], [])
                    for source in readable:
                        data = source.recv(65536)
                        if not data:
                            return
                        (upstream if source is self.request else self.request).sendall(data)
            except OSError:
                pass
            finally:
                upstream.close()

    return Handler


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def exit_with_parent():
    """Ends this process once the test that started it has gone (a test that ctest ended at its time limit, for one),
    so that nothing it inherited, such as the lock a test run holds, outlives the test."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["server", "proxy"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--routes")
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    options = parser.parse_args()

    log = Log(options.log)
    handler = serve(options, log) if options.mode == "server" else tunnel(options, log)
    server = Server((options.host, options.port), handler)
    if options.mode == "server" and options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        # The handshake happens in the connection's thread, so a client that never speaks holds up no other.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    with open(options.ready + ".part", "w", encoding="ascii") as ready:
        ready.write(str(server.server_address[1]))
    os.rename(options.ready + ".part", options.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
