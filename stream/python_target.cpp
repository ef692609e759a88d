// A Python object as a queue's target: every operation is a call of the object's method
// by name, looked up at each call, with the interpreter lock held.
#include <iterator>

#include "gilguard.h"
#include "queue.h"
#include "queue_target.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

struct MethodInfo {
    const char* name;
    const char* missing_message;  // null: the method is optional
};

// Indexed by TargetMethod's value, so rows must stay in the enum's order; the static_assert below
// checks only the count.
constexpr MethodInfo kTargetMethods[] = {
    {"write_object", "target is missing 'write_object'"},
    {"write_handle_ref", "target is missing 'write_handle_ref'"},
    {"intern", "target is missing 'intern'"},
    {"start_collection", "target is missing 'start_collection'"},
    {"write_heartbeat", nullptr},
    {"flush", nullptr},
    {"shutdown", nullptr},
    {"flush_background", nullptr},
    {"prepare_resume", nullptr},
    {"reset_state", nullptr},
};
static_assert(std::size(kTargetMethods) == static_cast<size_t>(TargetMethod::COUNT));

// Interned names matching kTargetMethods by index; call_target_method reads them unchecked, so
// prepare_target_method_names must succeed before any call.
PyObject* target_method_names[static_cast<size_t>(TargetMethod::COUNT)] = {};

class PythonTarget final : public QueueTarget {
public:
    PythonTarget(Queue& queue, PyObject* obj) : QueueTarget(queue, obj, false, 0) {}

    bool write_object(PyObject* obj) override {
        PyObject* args[] = {obj};
        return call(TargetMethod::WRITE_OBJECT, args, 1);
    }
    bool write_handle_ref(BindingHandle handle) override {
        return call_target_with_number(queue_, object(), TargetMethod::WRITE_HANDLE_REF, nullptr,
                                       handle);
    }
    bool intern(PyObject* obj, BindingHandle handle) override {
        // Called as intern(obj, handle), the handle first turned into a Python int.
        return call_target_with_number(queue_, object(), TargetMethod::INTERN, obj, handle);
    }
    bool start_collection(PyObject* type, uint64_t length) override {
        return call_target_with_number(queue_, object(), TargetMethod::START_COLLECTION, type,
                                       length);
    }
    bool write_heartbeat() override { return call(TargetMethod::WRITE_HEARTBEAT); }
    bool flush() override { return call(TargetMethod::FLUSH); }
    bool flush_background() override { return call(TargetMethod::FLUSH_BACKGROUND); }
    bool shutdown() override { return call(TargetMethod::SHUTDOWN); }
    bool prepare_resume() override { return call(TargetMethod::PREPARE_RESUME); }
    bool reset_state() override { return call(TargetMethod::RESET_STATE); }

private:
    bool call(TargetMethod method, PyObject* const* args = nullptr, size_t nargs = 0) {
        return call_target_method(queue_, object(), method, args, nargs);
    }
};

}  // namespace

std::unique_ptr<QueueTarget> make_python_target(Queue& queue, PyObject* obj) {
    return std::make_unique<PythonTarget>(queue, obj);
}

// The method is looked up by name at every call, so one added to or replaced on the object later
// takes effect. A missing optional method counts as success; a missing required one, or a call
// that raises, is captured through capture_current_target_error and gives false.
bool call_target_method(Queue& queue, PyObject* obj, TargetMethod method, PyObject* const* args,
                        size_t nargs) {
    tarnwick::GILGuard gil;
    // A reference of its own keeps the target alive while the method's Python code runs.
    PyObjectPtr target = PyObjectPtr::from_borrowed(obj);
    PyObjectPtr bound(
        PyObject_GetAttr(target.get(), target_method_names[static_cast<size_t>(method)]));
    if (!bound) {
        // Drops the lookup's own error, so that only the message below, if any, is reported.
        PyErr_Clear();
        const char* missing = kTargetMethods[static_cast<size_t>(method)].missing_message;
        // For example, a target without flush: flush() returns true and nothing is called.
        if (!missing) return true;  // optional method: skipped
        PyErr_SetString(PyExc_AttributeError, missing);
        queue.capture_current_target_error();
        return false;
    }
    // Only success matters: the result is released unused.
    PyObjectPtr result(PyObject_Vectorcall(bound.get(), args, nargs, nullptr));
    if (!result) {
        queue.capture_current_target_error();
        return false;
    }
    return true;
}

// Calls method(first, number), or method(number) when first is null; a failed conversion is
// captured like a failed call.
bool call_target_with_number(Queue& queue, PyObject* obj, TargetMethod method, PyObject* first,
                             uint64_t number) {
    tarnwick::GILGuard gil;
    // The unsigned conversion keeps any uint64_t exact, up to 2^64 - 1.
    PyObjectPtr value(PyLong_FromUnsignedLongLong(number));
    if (!value) {
        queue.capture_current_target_error();
        return false;
    }
    if (first) {
        PyObject* args[] = {first, value.get()};
        return call_target_method(queue, obj, method, args, 2);
    }
    PyObject* args[] = {value.get()};
    return call_target_method(queue, obj, method, args, 1);
}

// Interns each name once: slots already filled are skipped, so a second call does nothing and a
// retry after a failure resumes at the first empty slot.
int prepare_target_method_names() {
    for (size_t i = 0; i < std::size(kTargetMethods); ++i) {
        if (target_method_names[i]) continue;
        target_method_names[i] = PyUnicode_InternFromString(kTargetMethods[i].name);
        // Returns -1 with the interning's Python error left set for the caller.
        if (!target_method_names[i]) return -1;
    }
    return 0;
}

}  // namespace tarnwick_stream
