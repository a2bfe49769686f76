"""pytest fixture for the test Auth Server (tools/authserver).

`auth_server` gives a running server, reset for each test: default chain, no faults, no recorded
requests. Its CA material (pki.user_ca, pki.host_ca: OpenSSH private keys with .pub beside them;
pki.root_ca_file) lets sshd fixtures trust what it signs.
"""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "authserver"))
from authserver import AuthServer, HOST_PATH, ROOTCA_PATH, USER_PATH  # noqa: E402,F401


@pytest.fixture(scope="session")
def _auth_server_session(tmp_path_factory):
    server = AuthServer(str(tmp_path_factory.mktemp("authserver"))).start()
    yield server
    server.stop()


@pytest.fixture
def auth_server(_auth_server_session):
    _auth_server_session.reset()
    yield _auth_server_session
    _auth_server_session.reset()
