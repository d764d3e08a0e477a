// The interop layer of the quorlix extension modules: include this one header.
//   core.hpp       imports, text forms, print/log, errors, the GIL, IX_MODULE
//   coro.hpp       C++20 coroutines that asyncio awaits, and co_await of Python awaitables
//   klass.hpp      Python classes defined from C++ on Python bases
//   function.hpp   functions and methods with Python signatures, annotations and docstrings
//   http.hpp       HTTP requests bounded as a whole (connect and every read)
//   signature.hpp  inspectable signatures for C++ callables (functools.partial form, for typer)
#pragma once

#include "core.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "klass.hpp"
#include "signature.hpp"
#include "http.hpp"
