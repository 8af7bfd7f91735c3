#!/usr/bin/env python3
"""A local stand-in for the cloud API on loopback: accepts data points and prints each one.

  tools/api-receiver.py [--port N] [--port-file PATH] [--status CODE]

POST .../livedata/<client>/values with a JSON array of points is answered 200 [{"success":true}] (or
--status CODE with an empty body, to try buffering), and each point is printed on one line. Listens on
127.0.0.1 only. With --port 0 (the default) the system picks a free port, written to --port-file.
"""
import argparse
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep connections open, as the service reuses them
    status = 200

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.status != 200:
            self.reply(self.status, b"")
            print(f"answered {self.status} to {len(body)} bytes on {self.path}", flush=True)
            return
        try:
            points = json.loads(body)
        except ValueError:
            self.reply(400, b"")
            print(f"not JSON: {body[:200]!r}", flush=True)
            return
        for p in points if isinstance(points, list) else [points]:
            print(f"{self.path} point: {json.dumps(p, separators=(',', ':'))}", flush=True)
        self.reply(200, b'[{"success":true}]')

    def reply(self, status, payload):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, fmt, *args):  # the points are the output; no access log
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--status", type=int, default=200)
    args = ap.parse_args()
    Handler.status = args.status
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"API receiver listening on http://127.0.0.1:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
