"""A "grpc+tls://" location is kept as given and every frame is uploaded over TLS, here to the
local Flight server with a self-signed certificate that the uploading process trusts (through
gRPC's GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, read once per process: the upload runs in a child)."""

import datetime
import ipaddress
import os
import subprocess
import sys
import textwrap

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from tavemo_local.flight import LocalFlightServer


def self_signed():
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                    x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return cert.public_bytes(serialization.Encoding.PEM), key_pem


@pytest.fixture
def tls_server(tmp_path):
    cert, key = self_signed()
    (tmp_path / "ca.pem").write_bytes(cert)
    server = LocalFlightServer("localhost", tls_certificates=[(cert, key)])
    yield server, tmp_path / "ca.pem"
    server.shutdown()


CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    import quorlix.config
    from quorlix.grpc_client import TavemoGrpcClient
    quorlix.config.TAVEMO_GRPC_SERVER = sys.argv[1]
    client = TavemoGrpcClient(user_id="tls-user")  # the location from the settings
    print(client.client is not None and sys.argv[1], flush=True)
    cam = "observation.images.cam_front"
    for i in range(20):
        client.log_robot_data(0, i, {cam: np.full((24, 32, 3), i, np.uint8), "state": np.zeros(3)}, [0.5],
                              episode_end=i == 19)
    client.shutdown()
    print(client.delivery_counts(), flush=True)
""")


def test_a_tls_location_uploads_every_frame_over_tls(tls_server):
    server, ca = tls_server
    assert server.url.startswith("grpc+tls://localhost:")
    env = {**os.environ, "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": str(ca)}
    proc = subprocess.run([sys.executable, "-c", CHILD, server.url], capture_output=True, text=True, timeout=60,
                          env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = proc.stdout.splitlines()
    assert out[-1] == "{'frames': 20, 'delivered': 20, 'not_delivered': 0, 'pending': 0}", proc.stdout
    assert sorted(b.frame_idx for b in server.store.batches(kind="data")) == list(range(20))
    assert sorted(b.frame_idx for b in server.store.batches(kind="images")) == list(range(20))
    assert {b.user_id for b in server.store.batches()} == {"tls-user"}


def test_a_plain_location_does_not_reach_a_tls_server(tls_server):
    server, ca = tls_server
    env = {**os.environ, "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": str(ca)}
    plain = server.url.replace("grpc+tls://", "grpc://")
    proc = subprocess.run([sys.executable, "-c", CHILD, plain], capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "'delivered': 0" in proc.stdout.splitlines()[-1]
    assert len(server.store) == 0
