// The one exception that means "a Python error is set", and the one conversion of a
// native failure into a Python error, used wherever a native call returns to Python.
#pragma once

namespace tarnwick_stream {

// Thrown once the Python error indicator is set; carries nothing.
struct PythonError {};

// Call inside a catch block, with the interpreter lock held: leaves the Python error of
// a PythonError (or any error already pending) as it stands, turns std::bad_alloc into
// MemoryError and another std::exception into RuntimeError(what()), and anything else,
// or a PythonError that set nothing, into RuntimeError(fallback). An error is always set
// afterwards. A forced unwind (a thread being ended) is passed on, not converted.
[[gnu::cold]] void convert_current_exception(const char* fallback);

}  // namespace tarnwick_stream
