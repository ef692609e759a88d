/*
 * Rethrows the exception being handled and maps it onto the Python error indicator, so that one
 * error is always pending afterwards.
 */
#include "python_error.h"

#include <Python.h>
#include <cxxabi.h>

#include <exception>
#include <new>

namespace tarnwick_stream {

void convert_current_exception(const char* fallback) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ending while it waits for the interpreter lock
    } catch (const PythonError&) {
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
    }
    // A PythonError that set nothing and any unknown exception end here with the fallback text.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, fallback);
}

}  // namespace tarnwick_stream
