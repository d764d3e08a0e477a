import pytest

from quorlix.grpc_client import TavemoGrpcClient


@pytest.fixture
def make_client():
    """Makes upload clients whose worker pools are shut down after the test."""
    clients = []

    def make(*args, **kwargs):
        c = TavemoGrpcClient(*args, **kwargs)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c._send_data_executor.shutdown(wait=True)
        c._send_images_executor.shutdown(wait=True)
