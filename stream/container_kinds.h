// The containers that travel as a header followed by their elements: for each exact
// Python type, the queue command that carries its header, the record kind of that
// header on the tape and its name. The queue's writer, the ObjectWriter's flattening,
// the Persister and the test probe all read this one table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "queueentry.h"
#include "wireformat.h"

namespace tarnwick_stream {

struct ContainerKind {
    PyTypeObject* type;         // exact type; subtypes are not containers here
    Cmd command;                // queue command of the header
    SizedTypes record;          // record kind of the header
    const char* name;           // the probe's name for it
    uint32_t entries_per_item;  // entries that follow the header per counted item
};

inline constexpr ContainerKind kContainerKinds[] = {
    {&PyList_Type, CMD_LIST, LIST, "list", 1},
    {&PyTuple_Type, CMD_TUPLE, TUPLE, "tuple", 1},
    {&PyDict_Type, CMD_DICT, DICT, "dict", 2},  // key, then value
};

// The kind of an exact type, or null. Three compares, as a ladder written by hand.
inline const ContainerKind* container_kind_of_type(PyTypeObject* type) {
    for (const ContainerKind& k : kContainerKinds)
        if (k.type == type) return &k;
    return nullptr;
}

// The kind whose header a command carries, or null for other commands.
constexpr const ContainerKind* container_kind_of_command(unsigned command) {
    for (const ContainerKind& k : kContainerKinds)
        if (k.command == command) return &k;
    return nullptr;
}

// A dict's items are key-value pairs; the others' are a list's or a tuple's items.
constexpr bool holds_pairs(const ContainerKind& k) { return k.entries_per_item == 2; }

// The element count of a container of this kind (no type check).
inline Py_ssize_t container_length(const ContainerKind& k, PyObject* obj) {
    return holds_pairs(k) ? PyDict_GET_SIZE(obj) : Py_SIZE(obj);
}

}  // namespace tarnwick_stream
