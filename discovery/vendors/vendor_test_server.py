#!/usr/bin/env python3
"""A loopback HTTPS server that plays the public vendor registry in tests.

usage: vendor_test_server.py CERTIFICATE KEY ROUTES [TLS PORT [TLS ADDRESS]]

Listens with TLS on one port of 127.0.0.1 or the address given (any free
port unless given) and with plain HTTP on another port of 127.0.0.1, prints "<tls port> <plain port>" on a line once both
are ready, and serves what the JSON file ROUTES says, re-read on every request:

  {"/path": [response, response, ...]}

The n-th request for a path gets the n-th response (the last one repeats). A
response is {"status": 200, "file": "name in ROUTES's folder", "headers":
{...}, "chunked": false, "gzip": false, "stall": 0, "trickle": 0}: "chunked"
sends the body without a length, "gzip" sends it gzip-encoded whatever the
request accepts, "stall" waits that many seconds after the headers, and
"trickle" sends one byte every that many seconds. "/_count/path" answers how
often "/path" was asked for, "/_accept/path" the Accept-Encoding header of
its last request. The server ends when its standard input closes
or on SIGTERM.
"""

import gzip
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time

counts = {}
accepted = {}
counts_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def answer(self):
        if self.path.startswith("/_count/"):
            with counts_lock:
                count = counts.get(self.path[len("/_count"):], 0)
            return self.send_body(200, str(count).encode(), {})
        if self.path.startswith("/_accept/"):
            with counts_lock:
                value = accepted.get(self.path[len("/_accept"):], "")
            return self.send_body(200, value.encode(), {})
        with open(self.server.routes) as f:
            routes = json.load(f)
        with counts_lock:
            index = counts.get(self.path, 0)
            counts[self.path] = index + 1
            accepted[self.path] = self.headers.get("Accept-Encoding", "")
        responses = routes.get(self.path)
        if not responses:
            return self.send_body(404, b"not found\n", {})
        response = responses[min(index, len(responses) - 1)]
        body = b""
        if "file" in response:
            with open(os.path.join(os.path.dirname(self.server.routes), response["file"]), "rb") as f:
                body = f.read()
        headers = dict(response.get("headers", {}))
        if response.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        if response.get("chunked"):
            self.send_chunked(response.get("status", 200), body, headers)
        elif response.get("trickle"):
            self.send_trickle(response.get("status", 200), body, headers, response["trickle"])
        else:
            self.send_body(response.get("status", 200), body, headers, response.get("stall", 0))

    def start(self, status, headers):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)

    def send_body(self, status, body, headers, stall=0):
        self.start(status, headers)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if stall:
            time.sleep(stall)
        self.wfile.write(body)

    def send_chunked(self, status, body, headers):
        self.start(status, headers)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for at in range(0, len(body), 65536):
            piece = body[at:at + 65536]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def send_trickle(self, status, body, headers, every):
        self.start(status, headers)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        for byte in body:
            time.sleep(every)
            self.wfile.write(bytes([byte]))
            self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    certificate, key, routes = sys.argv[1:4]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    address = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    secure = (Server6 if ":" in address else Server)((address, port), Handler)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = Server(("127.0.0.1", 0), Handler)
    for server in (secure, plain):
        server.routes = os.path.abspath(routes)
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(secure.server_address[1], plain.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
