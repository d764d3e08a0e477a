"""The browser sign-in."""

ROWS = [
    ('quorlix.auth.authenticate_with_browser', "(frontend_url: str = 'http://localhost:8787', callback_port: int = 8765) -> str", False),
    ('quorlix.auth.SimpleCallbackHandler.do_GET', '(self) -> None', False),
    ('quorlix.auth.SimpleCallbackHandler.log_message', '(self, format: str, *args: Any) -> None', False),
]
