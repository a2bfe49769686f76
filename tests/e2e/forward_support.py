"""For the tests of local port forwarding: a small HTTP server on the target's loopback (the
target is this machine), and a client for the local end of a forwarding."""
import http.server
import socket
import threading
import time

import pytest


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"served {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def web():
    """A small HTTP server on the target's loopback (the target is this machine)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def connect_when_listening(port, proc):
    """A connection to the local end of a forwarding once vkt (the Popen `proc`) listens there."""
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except ConnectionRefusedError:
            assert proc.poll() is None, "vkt ended before it listened"
            time.sleep(0.05)


def http_get(sock, path):
    sock.sendall(f"GET {path} HTTP/1.0\r\nHost: x\r\n\r\n".encode())
    sock.shutdown(socket.SHUT_WR)  # the local end of input travels as the channel's EOF
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    return data
