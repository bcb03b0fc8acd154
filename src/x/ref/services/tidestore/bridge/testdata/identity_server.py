#!/usr/bin/env python3
"""A stand-in identity service for the login tests, over https on loopback.

Usage: identity_server.py CERT KEY ROUTES

Listens on 127.0.0.1 port 0 and prints "PORT=<n>" once it serves. For each
GET it reads ROUTES (JSON, read again on every request, so a test can change
it between requests), a map from path to {"status", "body", "location",
"hang"}, answers with that route, and appends the request's path and query
to ROUTES + ".log", one line each. "hang" holds the answer until the client
goes away. Ends when its standard input closes.
"""
import http.server
import json
import ssl
import sys
import threading
import urllib.parse

cert, key, routes = sys.argv[1], sys.argv[2], sys.argv[3]
stop = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        with open(routes + ".log", "a") as log:
            log.write(self.path + "\n")
        with open(routes) as f:
            route = json.load(f).get(url.path, {"status": 404, "body": "no route"})
        if route.get("hang"):
            stop.wait()
            return
        body = route.get("body", "").encode()
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT=%d" % server.server_address[1], flush=True)
sys.stdin.read()
stop.set()
server.shutdown()
