"""Certificate material of the test Auth Server.

A TLS chain (root, intermediate, leaf for localhost/127.0.0.1) plus the chain variants that the
pinned-dial tests need, an SSH user CA and an SSH host CA (OpenSSH keys, used with ssh-keygen -s),
and the signing of what clients send: OpenSSH certificates for received RSA public keys and X.509
certificates for received TLS public keys.
"""
import base64
import datetime
import hashlib
import ipaddress
import os
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DAY = datetime.timedelta(days=1)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _new_key():
    return ec.generate_private_key(ec.SECP256R1())


def make_cert(subject_cn, public_key, issuer_cn, issuer_key, *, ca, dns=(), ips=(),
              not_before=None, not_after=None, eku=None):
    """One X.509 certificate; `ca` decides basicConstraints and key usage."""
    now = _now()
    b = (x509.CertificateBuilder()
         .subject_name(_name(subject_cn))
         .issuer_name(_name(issuer_cn))
         .public_key(public_key)
         .serial_number(x509.random_serial_number())
         .not_valid_before(not_before or now - DAY)
         .not_valid_after(not_after or now + 365 * DAY)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    b = b.add_extension(x509.KeyUsage(
        digital_signature=not ca, content_commitment=False, key_encipherment=False,
        data_encipherment=False, key_agreement=False, key_cert_sign=ca, crl_sign=ca,
        encipher_only=False, decipher_only=False), critical=True)
    sans = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def fingerprint(cert):
    """SHA-256 of the DER bytes, 64 lower-case hex digits."""
    return hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class Chain:
    """A chain as the server sends it (leaf first) and the leaf's private key."""

    def __init__(self, certs, key):
        self.certs = certs
        self.key = key

    def fingerprints(self):
        return [fingerprint(c) for c in self.certs]

    def write(self, directory, name):
        cert_file = os.path.join(directory, name + ".chain.pem")
        key_file = os.path.join(directory, name + ".key.pem")
        with open(cert_file, "wb") as f:
            f.write(b"".join(pem(c) for c in self.certs))
        with open(key_file, "wb") as f:
            f.write(_key_pem(self.key))
        return cert_file, key_file


class Pki:
    """All certificate material of one Auth Server run, kept under `state_dir`."""

    ROOT_CN = "Velkari Test Root CA"
    INTERMEDIATE_CN = "Velkari Test Intermediate CA"

    def __init__(self, state_dir):
        self.dir = state_dir
        os.makedirs(state_dir, exist_ok=True)
        self.root_key = _new_key()
        self.root = make_cert(self.ROOT_CN, self.root_key.public_key(), self.ROOT_CN,
                              self.root_key, ca=True, not_after=_now() + 3650 * DAY)
        self.intermediate_key = _new_key()
        self.intermediate = make_cert(self.INTERMEDIATE_CN, self.intermediate_key.public_key(),
                                      self.ROOT_CN, self.root_key, ca=True,
                                      not_after=_now() + 1825 * DAY)
        self.leaf_key = _new_key()
        self.leaf = self._leaf(dns=["localhost"], ips=["127.0.0.1"])
        with open(self.root_ca_file, "wb") as f:
            f.write(pem(self.root))
        self.user_ca = self._ssh_ca("ssh_user_ca")
        self.host_ca = self._ssh_ca("ssh_host_ca")
        self.host_ca_bundle = self._host_ca_bundle()
        self._variants = {}

    # ---- TLS chain of the server itself ----

    @property
    def root_ca_file(self):
        return os.path.join(self.dir, "tls_root_ca.crt")

    def _leaf(self, dns=(), ips=(), key=None, issuer=None, not_before=None, not_after=None):
        issuer_cn, issuer_key = issuer or (self.INTERMEDIATE_CN, self.intermediate_key)
        return make_cert("localhost", (key or self.leaf_key).public_key(), issuer_cn, issuer_key,
                         ca=False, dns=dns, ips=ips, not_before=not_before, not_after=not_after,
                         eku=[ExtendedKeyUsageOID.SERVER_AUTH])

    def variant(self, name):
        """The served chain of the named variant (made on first use)."""
        if name not in self._variants:
            self._variants[name] = self._make_variant(name)
        return self._variants[name]

    VARIANTS = ("default", "no_root", "leaf_only", "wildcard", "case", "ip_dns",
                "expired_intermediate", "not_yet_valid_leaf", "broken_link",
                "non_ca_intermediate")

    def _make_variant(self, name):
        full = [self.intermediate, self.root]
        if name == "default":
            return Chain([self.leaf] + full, self.leaf_key)
        if name == "no_root":
            return Chain([self.leaf, self.intermediate], self.leaf_key)
        if name == "leaf_only":
            return Chain([self.leaf], self.leaf_key)
        if name == "wildcard":
            return Chain([self._leaf(dns=["*.localhost"])] + full, self.leaf_key)
        if name == "case":
            return Chain([self._leaf(dns=["LocalHost"])] + full, self.leaf_key)
        if name == "ip_dns":
            # The address text as a DNS name: what a pinned dial to 127.0.0.1 needs.
            return Chain([self._leaf(dns=["localhost", "127.0.0.1"])] + full, self.leaf_key)
        if name == "expired_intermediate":
            key = _new_key()
            inter = make_cert("Expired Intermediate CA", key.public_key(), self.ROOT_CN,
                              self.root_key, ca=True, not_before=_now() - 30 * DAY,
                              not_after=_now() - DAY)
            leaf = self._leaf(dns=["localhost"], issuer=("Expired Intermediate CA", key))
            return Chain([leaf, inter, self.root], self.leaf_key)
        if name == "not_yet_valid_leaf":
            leaf = self._leaf(dns=["localhost"], not_before=_now() + DAY,
                              not_after=_now() + 30 * DAY)
            return Chain([leaf] + full, self.leaf_key)
        if name == "broken_link":
            # Same subject name as the real intermediate, different key: it did not sign the leaf.
            key = _new_key()
            impostor = make_cert(self.INTERMEDIATE_CN, key.public_key(), self.ROOT_CN,
                                 self.root_key, ca=True)
            return Chain([self.leaf, impostor, self.root], self.leaf_key)
        if name == "non_ca_intermediate":
            # An ordinary end-entity certificate of the same CA used to sign a leaf.
            key = _new_key()
            ee = make_cert("Some Service", key.public_key(), self.INTERMEDIATE_CN,
                           self.intermediate_key, ca=False, dns=["service.example"])
            leaf = self._leaf(dns=["localhost"], issuer=("Some Service", key))
            return Chain([leaf, ee, self.intermediate, self.root], self.leaf_key)
        raise ValueError("unknown chain variant " + name)

    # ---- SSH CAs ----

    def _ssh_ca(self, name):
        path = os.path.join(self.dir, name)
        if os.path.exists(path):
            os.remove(path)
            os.remove(path + ".pub")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path],
                       check=True, stdin=subprocess.DEVNULL)
        return path

    def _host_ca_bundle(self):
        """An OpenSSH host certificate signed by the host CA: clients trust its signing key."""
        with tempfile.TemporaryDirectory() as d:
            key = os.path.join(d, "bundle")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key],
                           check=True, stdin=subprocess.DEVNULL)
            return self._ssh_sign(self.host_ca, key + ".pub", "host-ca", ["host-ca"], host=True,
                                  validity="always:forever")

    @property
    def user_ca_pub(self):
        with open(self.user_ca + ".pub", "rb") as f:
            return f.read()

    @property
    def host_ca_pub(self):
        with open(self.host_ca + ".pub", "rb") as f:
            return f.read()

    @staticmethod
    def _ssh_sign(ca, pubfile, identity, principals, host, validity):
        cmd = ["ssh-keygen", "-q", "-s", ca, "-I", identity, "-V", validity]
        if principals:
            cmd += ["-n", ",".join(principals)]
        if host:
            cmd.append("-h")
        subprocess.run(cmd + [pubfile], check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)
        with open(pubfile[:-len(".pub")] + "-cert.pub", "rb") as f:
            return f.read()

    def sign_ssh(self, pkcs1_der, identity, principals, host, validity):
        """OpenSSH certificate for an RSA key received as PKCS#1 RSAPublicKey DER."""
        key = serialization.load_der_public_key(pkcs1_der)
        if not isinstance(key, rsa.RSAPublicKey):
            raise ValueError("SSH public key is not an RSA key")
        line = key.public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
        with tempfile.TemporaryDirectory() as d:
            pubfile = os.path.join(d, "key.pub")
            with open(pubfile, "wb") as f:
                f.write(line + b" " + identity.encode() + b"\n")
            return self._ssh_sign(self.host_ca if host else self.user_ca, pubfile, identity,
                                  principals, host, validity)

    # ---- X.509 certificates for clients and hosts ----

    def sign_tls(self, der, cn, *, server, not_before=None, not_after=None):
        """X.509 certificate for a received TLS public key (PKCS#1 RSA or SubjectPublicKeyInfo)."""
        key = serialization.load_der_public_key(der)
        if not isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise ValueError("unsupported TLS public key")
        eku = [ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH]
        cert = make_cert(cn, key, self.INTERMEDIATE_CN, self.intermediate_key, ca=False,
                         dns=[cn] if server else (), not_before=not_before,
                         not_after=not_after, eku=eku)
        return pem(cert)


def b64(data):
    return base64.b64encode(data).decode()
