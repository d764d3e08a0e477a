import pytest

import quorlix.config


@pytest.fixture
def backend(local_backend, monkeypatch, loopback_ice):
    # The upload client takes its Flight location from the settings when it is created.
    monkeypatch.setattr(quorlix.config, "TAVEMO_GRPC_SERVER", local_backend.flight_url)
    return local_backend
