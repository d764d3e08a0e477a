import pytest

from quorlix.grpc_client import TavemoGrpcClient


@pytest.fixture
def make_client():
    """Makes upload clients that are shut down after the test (bounded: uploads still retrying
    against a server that went away are given up at shutdown's time limit)."""
    clients = []

    def make(*args, **kwargs):
        c = TavemoGrpcClient(*args, **kwargs)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.shutdown()
