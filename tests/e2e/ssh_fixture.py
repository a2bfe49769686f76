"""pytest fixture for an OpenSSH stack (tools/sshstack.py) that trusts the test Auth Server's CAs:
`stack` has a proxy that allows TCP forwarding and a target already listening, with host
certificates signed by the Auth Server's host CA, so the credentials of a real `vkt login` work
against them."""
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
import sshstack  # noqa: E402
from sshstack import KeyPair, Stack  # noqa: E402

from enrol_support import log_in  # noqa: E402

USER = sshstack.current_user()


@pytest.fixture(scope="module")
def stack(tmp_path_factory, _auth_server_session):
    pki = _auth_server_session.pki
    st = Stack(tmp_path_factory.mktemp("sshstack"))
    st.host_ca = KeyPair(Path(pki.host_ca), Path(pki.host_ca + ".pub"))
    st.user_ca = KeyPair(Path(pki.user_ca), Path(pki.user_ca + ".pub"))
    st.proxy = st.sshd(host_keys=[st.host_key(name="proxy_host")])
    st.target = st.sshd(host_keys=[st.host_key(name="target_host")])
    yield st
    st.stop()


@pytest.fixture(scope="module")
def login_home(tmp_path_factory, _auth_server_session, stack):
    """A home whose ~/.vkt holds what `vkt init` and `vkt login --token` stored."""
    home = tmp_path_factory.mktemp("login") / "home"
    home.mkdir()
    return log_in(home, _auth_server_session, USER, stack.proxy.address)


@pytest.fixture(scope="module")
def user_home(tmp_path_factory, _auth_server_session):
    """A home after `vkt init` and `vkt login --token` for the current user, with no stack."""
    home = tmp_path_factory.mktemp("user") / "home"
    home.mkdir()
    return log_in(home, _auth_server_session, USER)


def copy_home(tmp_path, source, name="home"):
    """A copy of a logged-in home for one test, which it may change at will."""
    h = tmp_path / name
    shutil.copytree(source, h)
    return h
