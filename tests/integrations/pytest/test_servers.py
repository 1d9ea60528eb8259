"""A test with a server of its own, which passes under the launcher, and one
that reaches a host service, whose port the caller names, which fails."""

import http.server
import os
import socket
import threading
import urllib.request

import pytest


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass


@pytest.fixture
def server_port():
    server = http.server.HTTPServer(("127.0.0.1", 0), Hello)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    thread.join()
    server.server_close()


# A proxy that the environment names would be asked instead of the server.
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))


# localhost may name ::1 first, where nobody listens: the kernel refuses that
# connection and urllib goes on to 127.0.0.1.
@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_own_server(server_port, host):
    with direct.open(f"http://{host}:{server_port}/", timeout=10) as reply:
        assert reply.read() == b"hello"


def test_host_service():
    port = int(os.environ["HOST_SERVICE_PORT"])
    socket.create_connection(("127.0.0.1", port), timeout=10).close()
