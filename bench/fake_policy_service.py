#!/usr/bin/env python3
"""A stand-in service for the preview bench: GET /api/policy answers with OLD's text, and
POST /api/test_policy with a passing run. Prints its port on the first line, then serves until killed.

Usage: fake_policy_service.py OLD
"""
import http.server
import json
import sys

with open(sys.argv[1]) as f:
    stored = json.dumps({"policy": {"filename": "policy.zarn", "src": f.read()}}).encode()
passed = json.dumps({"success": True, "tests": [], "errors": []}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(stored if self.path.startswith("/api/policy") else b"{}")

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(passed)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
