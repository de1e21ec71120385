#!/usr/bin/env python3
"""A webhook receiver for the tests: Python's http.server on 127.0.0.1.

    webhook_receiver.py PORT LOG SECRET_FILE MODE [N]

MODE: "ok" answers 204; "fail" answers 500 to the first N requests, then 204;
"slow" sleeps 3 s before answering the first N requests, then 204; "reject"
answers 400 always. Every request is appended to LOG as one JSON line with
its body, its X-Pavrino-Signature and whether that signature is the
HMAC-SHA256 of the body under the secret (checked here with hmac, apart from
the code under test). It prints "listening" once it accepts connections.
"""
import hashlib
import hmac
import http.server
import json
import sys
import time

port, log, secret_file, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
count = int(sys.argv[5]) if len(sys.argv) > 5 else 0
secret = open(secret_file, "rb").read().rstrip(b"\r\n") if secret_file != "-" else None
seen = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global seen
        seen += 1
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        signature = self.headers.get("X-Pavrino-Signature")
        valid = None
        if secret is not None:
            expected = hmac.new(secret, body, hashlib.sha256).hexdigest()
            valid = signature is not None and hmac.compare_digest(expected, signature)
        if mode == "slow" and seen <= count:
            time.sleep(3)
        with open(log, "a") as f:
            f.write(json.dumps({"n": seen, "body": body.decode(), "signature": signature, "valid": valid,
                                "type": self.headers.get("Content-Type")}) + "\n")
        status = 204
        if mode == "fail" and seen <= count:
            status = 500
        if mode == "reject":
            status = 400
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print("listening", flush=True)
server.serve_forever()
