# A stand-in for the update service over HTTPS, for the update check's tests.
# Usage: update_service_stub.py MODE CERT KEY PORT_FILE REQUEST_LOG
#   answer   - the service's answer naming version 9.9.9
#   huge     - an answer of 100 MB
#   redirect - a redirect to /moved, which would answer like "answer"
#   stall    - answers only after a minute
# The bound port is written to PORT_FILE once the server listens; each request's path is
# appended to REQUEST_LOG.
import http.server
import json
import os
import ssl
import sys
import time

mode, cert, key, port_file, request_log = sys.argv[1:6]

ANSWER = json.dumps({"data": [{"appId": "Vocalith", "version": "9.9.9",
                               "log": "Faster pitch tracking.\nA calmer waveform."}]}).encode()
HUGE_BYTES = 100 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(request_log, "a") as log:
            log.write(self.path + "\n")
        try:
            if mode == "redirect" and self.path != "/moved":
                self.send_response(302)
                self.send_header("Location", "https://127.0.0.1:%d/moved" % port)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if mode == "stall":
                time.sleep(60)
            if mode == "huge":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(HUGE_BYTES))
                self.end_headers()
                head = b'{"data":[{"appId":"Vocalith","version":"9.9.9","log":"'
                self.wfile.write(head)
                chunk = b"a" * (1024 * 1024)
                sent = len(head)
                while sent < HUGE_BYTES:
                    part = chunk[:min(len(chunk), HUGE_BYTES - sent)]
                    self.wfile.write(part)
                    sent += len(part)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(ANSWER)))
            self.end_headers()
            self.wfile.write(ANSWER)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is expected here


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
port = server.server_address[1]
with open(port_file + ".part", "w") as out:
    out.write(str(port))
os.replace(port_file + ".part", port_file)
server.serve_forever()
