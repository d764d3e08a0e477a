// The interop layer of the quorlix extension modules: include this one header.
//   core.hpp       imports, text forms, print/log, errors, the GIL, IX_MODULE and the shared types
//   coro.hpp       C++20 coroutines that asyncio awaits, and co_await of Python awaitables
//   klass.hpp      Python classes defined from C++ on Python bases
//   function.hpp   functions and methods with Python signatures, annotations and docstrings
//   http.hpp       HTTP requests bounded as a whole (connect and every read)
#pragma once

#include "core.hpp"
#include "coro.hpp"
#include "function.hpp"
#include "klass.hpp"
#include "http.hpp"
