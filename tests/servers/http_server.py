#!/usr/bin/python3
"""Loopback HTTP server for the tests, with fault switches in the query string.

  body=TEXT        the response body (default empty)
  status=N         the status code (default 200)
  location=URL     add a Location header
  delay=SECONDS    wait before answering at all
  stall=SECONDS    send the headers and the first half of the body, then go silent
  drip=SECONDS     announce a megabyte, then send two bytes every SECONDS, for ever
  size=N           append N bytes of "x" to the body
  chunked=1        send the body with chunked transfer encoding
  setcookie=TEXT   add a Set-Cookie header

  /echo            answers with the request line and headers as the body
  /files/PATH      with --root DIR: the file DIR/PATH as it is now (404 when missing)
  /peer            answers with the client's address as the body, so a test sees
                   which family the request came over

--host ADDRESS listens there instead of 127.0.0.1 (::1 for IPv6); --dual listens on
both 127.0.0.1 and ::1, on the same port. --tls serves HTTPS with a self-signed
certificate made for the run.

Prints "PORT <n>" on standard output once it listens, and ends by itself after
--lifetime seconds, so a test that dies never leaves it behind.
"""
import argparse
import http.server
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import sys
import threading
import time
import urllib.parse


ROOT = None  # the folder /files/ serves, when given


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("http_server: " + (fmt % args) + "\n")

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        if url.path.startswith("/files/") and ROOT:
            path = os.path.realpath(os.path.join(ROOT, urllib.parse.unquote(url.path[7:])))
            if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
                q.setdefault("status", "404")
                body = b"not found"
            else:
                with open(path, "rb") as f:
                    body = f.read()
        elif url.path == "/echo":
            body = (self.requestline + "\r\n" + str(self.headers)).encode("latin-1")
        elif url.path == "/peer":
            body = self.client_address[0].encode("latin-1")
        else:
            body = q.get("body", "").encode("latin-1")
        body += b"x" * int(q.get("size", "0"))

        delay = float(q.get("delay", "0"))
        if delay:
            time.sleep(delay)

        if "drip" in q:
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            while True:
                self.wfile.write(b"..")
                self.wfile.flush()
                time.sleep(float(q["drip"]))

        self.send_response(int(q.get("status", "200")))
        self.send_header("Content-Type", "text/html")
        if "location" in q:
            self.send_header("Location", q["location"])
        if "setcookie" in q:
            self.send_header("Set-Cookie", q["setcookie"])
        chunked = q.get("chunked") == "1"
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        stall = float(q.get("stall", "0"))
        first, rest = (body[: len(body) // 2], body[len(body) // 2:]) if stall else (body, b"")
        self.write_body(first, chunked, last=not stall)
        if stall:
            self.wfile.flush()
            time.sleep(stall)
            self.write_body(rest, chunked, last=True)

    def write_body(self, data, chunked, last):
        if chunked:
            for i in range(0, len(data), 8192):
                piece = data[i:i + 8192]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if last:
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--dual", action="store_true")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--root")
    args = parser.parse_args()
    global ROOT
    ROOT = os.path.realpath(args.root) if args.root else None

    host = "::1" if args.dual else args.host
    try:
        server = make_server(host, 0)
        servers = [server]
        if args.dual:
            servers.append(make_server("127.0.0.1", server.server_address[1]))
    except OSError as e:
        print("SKIP cannot listen on %s: %s" % (host, e), flush=True)
        return
    if args.tls:
        try:
            wrap_tls(servers)
        except (OSError, subprocess.CalledProcessError) as e:
            print("SKIP no certificate can be made: %s" % e, flush=True)
            return
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Timer(args.lifetime, lambda: os._exit(0)).start()
    for extra in servers[1:]:
        threading.Thread(target=extra.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


def wrap_tls(servers):
    keys = tempfile.mkdtemp(prefix="http-tls-")
    cert, key = os.path.join(keys, "cert.pem"), os.path.join(keys, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    shutil.rmtree(keys, ignore_errors=True)
    for s in servers:
        s.socket = context.wrap_socket(s.socket, server_side=True)


def make_server(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class Server(http.server.ThreadingHTTPServer):
        address_family = family
        daemon_threads = True

        def server_bind(self):
            if family == socket.AF_INET6:
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            super().server_bind()

    return Server((host, port), Handler)


if __name__ == "__main__":
    main()
