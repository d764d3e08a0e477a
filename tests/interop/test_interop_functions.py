"""Functions and methods written in C++ read like Python definitions: signature, annotations,
names, docstring, coroutine marking, argument binding and method binding."""

import asyncio
import inspect
import pydoc
import typing

import pytest

import interop_testmod as tm


def test_signature_annotations_and_names():
    sig = inspect.signature(tm.describe)
    assert str(sig) == "(a: int, b: float | None = 2.5, *rest, flag: bool = False, **options: Any) -> tuple"
    hints = typing.get_type_hints(tm.describe)
    assert hints["a"] is int and hints["flag"] is bool and hints["return"] is tuple
    assert tm.describe.__name__ == "describe"
    assert tm.describe.__qualname__ == "describe"
    assert tm.describe.__module__ == "interop_testmod"
    assert inspect.getdoc(tm.describe) == "Return the bound arguments."
    assert not inspect.iscoroutinefunction(tm.describe)


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, (1, 2.5, (), False, {})),
        ((1, 2, 3, 4), {"flag": True, "x": 5}, (1, 2, (3, 4), True, {"x": 5})),
        ((), {"b": None, "a": 7}, (7, None, (), False, {})),
    ],
)
def test_binding_as_python_does(args, kwargs, expected):
    assert tm.describe(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: tm.describe(), "describe() missing 1 required positional argument: 'a'"),
        (lambda: tm.describe(1, a=2), "describe() got multiple values for argument 'a'"),
        (lambda: tm.Doubler().double(1, 2), "Doubler.double() takes 2 positional arguments but 3 were given"),
        (lambda: tm.Doubler().double(v=1), "Doubler.double() got an unexpected keyword argument 'v'"),
    ],
)
def test_binding_errors_read_like_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_methods_bind_and_introspect():
    d = tm.Doubler()
    assert d.double(4) == 8 and d.double(value=5) == 10
    assert tm.Doubler.double(d, 3) == 6
    assert tm.Doubler.triple(3) == 9 and d.triple(2) == 6
    assert str(inspect.signature(tm.Doubler.double)) == "(self, value: int) -> int"
    assert str(inspect.signature(d.double)) == "(value: int) -> int"
    assert tm.Doubler.double.__qualname__ == "Doubler.double"
    assert inspect.ismethod(d.double)
    text = pydoc.render_doc(tm.Doubler, renderer=pydoc.plaintext)
    assert "double(self, value: int) -> int" in text
    assert "async double_later(self, value: int) -> int" in text
    assert "Twice the value, after a pause." in text


def test_coroutine_methods_are_coroutine_functions():
    d = tm.Doubler()
    assert inspect.iscoroutinefunction(tm.Doubler.double_later)
    assert inspect.iscoroutinefunction(d.double_later)
    assert asyncio.iscoroutinefunction(d.double_later)

    async def main():
        coro = d.double_later(21)
        assert coro.__qualname__ == "Doubler.double_later"
        return await coro

    assert asyncio.run(main()) == 42
