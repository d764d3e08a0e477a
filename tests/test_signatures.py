"""Every public callable of the package reads like a Python definition.

Each module's expected callables are listed in tests/signature_tables/<module>.py as
ROWS = [(dotted name, signature text, is a coroutine function), ...]; a module added later
joins the check by adding its table.
"""

import importlib
import importlib.util
import inspect
import pathlib

import pytest

TABLES = sorted((pathlib.Path(__file__).parent / "signature_tables").glob("[!_]*.py"))


def _rows():
    for path in TABLES:
        spec = importlib.util.spec_from_file_location(f"signature_table_{path.stem}", path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        for row in mod.ROWS:
            yield pytest.param(*row, id=row[0])


def _resolve(dotted):
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        owner_path = parts[cut:]
        for name in owner_path:
            obj = inspect.getattr_static(obj, name) if inspect.isclass(obj) else getattr(obj, name)
            if isinstance(obj, (staticmethod, classmethod)):
                obj = obj.__func__
        return obj, ".".join(owner_path)
    raise ImportError(dotted)


@pytest.mark.parametrize("dotted, signature, is_coroutine", list(_rows()))
def test_public_callable(dotted, signature, is_coroutine):
    obj, qualname = _resolve(dotted)
    assert str(inspect.signature(obj)) == signature
    assert inspect.iscoroutinefunction(obj) is is_coroutine
    assert obj.__name__ == dotted.rsplit(".", 1)[1]
    assert obj.__qualname__ == qualname
    assert inspect.getdoc(obj), f"{dotted} has no docstring"
