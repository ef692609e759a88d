// Native serialisation of the Persister: values to tape records, the string table, the
// object intern table and the roll-back of a value that fails part-way.
#include "persister.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>

#include <pthread.h>
#include <sys/stat.h>

#include "binding.h"
#include "container_kinds.h"
#include "gilguard.h"
#include "py_framed_writer.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

// Native stack one top-level value may use below the frame that started it: a backstop
// for the nesting bound (frames are larger in instrumented builds; callbacks run on
// top of the deepest level).
constexpr uintptr_t STACK_BUDGET = 2 * 1024 * 1024;
constexpr int STACK_CHECK_EVERY = 8;

// How many elements ahead a container walk prefetches.
constexpr Py_ssize_t PREFETCH_AHEAD = 4;

// Tuples and lists up to this long are tried as runs of plain scalars (the mixed values
// of a recording are mostly short ones); their records fit the stage's room at once.
constexpr Py_ssize_t PLAIN_SEQUENCE_MAX = 16;

// The short payloads copied by copy_short_after_header() follow headers this long.
static_assert(sizeof(PyASCIIObject) >= 16 && offsetof(PyBytesObject, ob_sval) >= 16);

uintptr_t stack_position() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// The entries of a dict in PyDict_Next()'s order, read from CPython 3.12's table
// layout instead of a call per entry, for a walk during which no Python code runs (the
// dict cannot change). A combined table keeps its entries in an array after the hash
// index, (key, value) or (hash, key, value) by the keys' kind, with a null value where
// an entry was deleted; a split table (an instance's __dict__) goes through
// PyDict_Next(). Positions are PyDict_Next()'s: the entry index to go on from.
class DictEntries {
public:
    explicit DictEntries(PyObject* dict) : dict_(dict) {
        const auto* d = reinterpret_cast<const PyDictObject*>(dict);
        split_ = d->ma_values != nullptr;
        const auto* keys = reinterpret_cast<const KeysHead*>(d->ma_keys);
        const bool general = keys->dk_kind == KEYS_GENERAL;
        entries_ = reinterpret_cast<const uint8_t*>(keys) + sizeof(KeysHead) +
                   (size_t{1} << keys->dk_log2_index_bytes) +
                   (general ? offsetof(GeneralEntry, key) : 0);
        stride_ = general ? sizeof(GeneralEntry) : sizeof(UnicodeEntry);
    }
    // The entry at or after pos; pos then names the one after it. The dict holds n
    // entries, so the caller asks for no more.
    [[gnu::always_inline]] void next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) const {
        if (split_) [[unlikely]] {
            PyDict_Next(dict_, &pos, &key, &value);
            return;
        }
        const uint8_t* e = entries_ + static_cast<size_t>(pos) * stride_;
        PyObject* const* pair;
        for (;; e += stride_, ++pos) {
            pair = reinterpret_cast<PyObject* const*>(e);
            if (pair[1]) break;
        }
        ++pos;
        key = pair[0];
        value = pair[1];
    }

private:
    // CPython 3.12's PyDictKeysObject up to its hash index, and its entries.
    struct KeysHead {
        Py_ssize_t dk_refcnt;
        uint8_t dk_log2_size;
        uint8_t dk_log2_index_bytes;
        uint8_t dk_kind;
        uint32_t dk_version;
        Py_ssize_t dk_usable;
        Py_ssize_t dk_nentries;
    };
    static constexpr uint8_t KEYS_GENERAL = 0;
    struct GeneralEntry {
        Py_hash_t hash;
        PyObject* key;
        PyObject* value;
    };
    struct UnicodeEntry {
        PyObject* key;
        PyObject* value;
    };
    static_assert(sizeof(KeysHead) == 32 && offsetof(GeneralEntry, value) - offsetof(GeneralEntry, key) ==
                                                offsetof(UnicodeEntry, value));

    PyObject* dict_;
    const uint8_t* entries_;  // the first entry's key
    size_t stride_;
    bool split_;
};

}  // namespace

// One level of nesting of write(); raises RecursionError past the nesting bound that
// readers share (not the interpreter's recursion limit: what is written must be
// readable anywhere) or the stack budget.
class Persister::Level {
public:
    explicit Level(Persister* p) : p_(p), ok_(++p->depth <= MAX_NESTING) {
        // The stack is measured every few levels: a few frames more are far within
        // the budget.
        if (ok_ && p->depth % STACK_CHECK_EVERY == 0) {
            uintptr_t here = stack_position();
            uintptr_t used = here < p->stack_base ? p->stack_base - here : here - p->stack_base;
            ok_ = used <= STACK_BUDGET;
        }
        if (!ok_) [[unlikely]]
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while persisting a value");
    }
    ~Level() { --p_->depth; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool ok() const { return ok_; }

private:
    Persister* p_;
    bool ok_;
};


// Everything one top-level value changes: buffer length, stage position, table
// counters, and the journal positions of the tables. A failed value is withdrawn
// completely, so the tape stays decodable and later references keep naming the right
// entries. Within a run of values the stage may begin with earlier values' bytes, which
// a withdrawal keeps.
class Persister::Transaction {
public:
    explicit Transaction(Persister* p) : p_(p), mark_(p->mark_value()) {
        if (p->depth == 0) p->stack_base = stack_position();
    }
    ~Transaction() {
        if (!done_) rollback();  // a thrown failure
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        // Moving the last staged bytes may run out of memory: then the value has failed
        // and the destructor withdraws it.
        p_->sync();
        done_ = true;
        p_->settle_journals(mark_.undo, mark_.strings);
    }

    void rollback() {
        done_ = true;
        p_->withdraw(mark_);
    }

private:
    Persister* p_;
    ValueMark mark_;
    bool done_ = false;
};

void Persister::withdraw(const ValueMark& mark) {
    // Releasing references may run finalizers: keep the pending error aside.
    PyObject* exc = PyErr_GetRaisedException();
    while (intern_undo.size() > mark.undo) {
        InternUndo u = intern_undo.back();
        intern_undo.pop_back();
        InternEntry drop{0, nullptr, nullptr};
        auto it = interns.find(u.key);
        if (it != interns.end()) {
            drop = it->second;
            if (u.had_old)
                it.value() = u.old;
            else
                interns.erase(it);
        } else if (u.had_old) {
            drop = u.old;  // cannot happen: the entry was there when journaled
        }
        drop.release();
    }
    while (added_strings.size() > mark.strings) {
        PyObject* s = added_strings.back();
        added_strings.pop_back();
        uncache_string(s);
        if (interned_index.erase(s)) Py_DECREF(s);
    }
    interned_counter = mark.string_counter;
    intern_counter = mark.intern_counter;
    // The value's bytes. Callbacks cannot flush or re-initialise the writer during the
    // operation (its claim refuses them); should it have happened anyway, only what
    // the buffer still holds can go.
    FramedWriter* w = mark.writer;
    if (current_writer() != w) {
        staged = 0;
        PyErr_SetRaisedException(exc);
        return;
    }
    const size_t buffered = w->buffered();
    if (w->bytes_written() != mark.flushed || buffered < mark.buffered) {
        w->truncate(0);
        staged = 0;
    } else if (buffered == mark.buffered) {
        // Nothing moved to the buffer (a failed move leaves the stage as it was).
        staged = mark.staged;
    } else {
        // The stage moved, the earlier values' bytes first.
        w->truncate(mark.buffered + mark.staged);
        staged = 0;
    }
    PyErr_SetRaisedException(exc);
}

// Drops the journal entries from the marks on: their values are complete. Entries
// overwritten by those values give up their references now.
void Persister::settle_journals(size_t undo_mark, size_t strings_mark) {
    // Most values change neither table: then there is no journal to drop.
    if (intern_undo.size() > undo_mark) [[unlikely]] {
        for (size_t i = undo_mark; i < intern_undo.size(); ++i) {
            InternUndo& u = intern_undo[i];
            if (u.had_old) {
                InternEntry old = u.old;
                u.had_old = false;
                u.old.held = u.old.definition = nullptr;
                old.release();
            }
        }
        intern_undo.resize(undo_mark);
    }
    if (added_strings.size() > strings_mark) [[unlikely]]
        added_strings.resize(strings_mark);
}

Persister::Persister() : stream_generation(fork_generation()) {}

Persister::~Persister() { clear(); }

void Persister::open(PyObject* writer_obj, FramedWriter* writer, PyObject* serializer_obj,
                     PyObject* intern_serializer_obj) {
    framed_writer_obj = Py_NewRef(writer_obj);
    FramedWriter_attach(writer_obj);
    fw = writer;
    stream_start_due = Persister_output_may_hold_stream(writer);
    stream_generation = fork_generation();
    serializer = Py_NewRef(serializer_obj);
    intern_serializer = Py_XNewRef(intern_serializer_obj);
}

FramedWriter* Persister::current_writer() const {
    if (!framed_writer_obj) return nullptr;
    return reinterpret_cast<PyFramedWriter*>(framed_writer_obj)->writer.get();
}

bool Persister::attach_writer() {
    fw = current_writer();
    return fw != nullptr;
}

// After Python code ran: a backstop to the writer's claim, which refuses a callback's
// re-initialisation of the FramedWriter (it would destroy the native writer fw points
// to).
bool Persister::writer_still_attached() {
    if (current_writer() == fw) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "the FramedWriter was re-initialised while a value was being written");
    return false;
}

bool Persister::write_long(PyObject* obj) {
    PyLongObject* lo = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(lo)) {
        write_sized_int(static_cast<int64_t>(PyUnstable_Long_CompactValue(lo)));
        return true;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return write_fallback(obj);
    if (v == -1 && PyErr_Occurred()) return false;
    write_sized_int(v);
    return true;
}

inline bool Persister::write_str_value(PyObject* str) {
    const char* data;
    Py_ssize_t len;
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        // The characters are the UTF-8 form; they follow the object header.
        data = reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(str) + 1);
        len = PyUnicode_GET_LENGTH(str);
    } else if (reinterpret_cast<PyCompactUnicodeObject*>(str)->utf8) {
        data = reinterpret_cast<PyCompactUnicodeObject*>(str)->utf8;
        len = reinterpret_cast<PyCompactUnicodeObject*>(str)->utf8_length;
    } else {
        return write_str_value_slow(str);
    }
    write_sized_payload(STR, reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    return true;
}

bool Persister::write_str_value_slow(PyObject* str) {
    Py_ssize_t len;
    const char* data;
    {
        tarnwick::GILGuard gil;
        data = PyUnicode_AsUTF8AndSize(str, &len);  // creates and caches the form
        if (!data) {
            // Lone surrogates (as in undecodable file names) have no UTF-8 form: the
            // caller records the string another way.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonError{};
            PyErr_Clear();
            return false;
        }
    }
    write_size(STR, static_cast<uint64_t>(len));
    emit_bytes(reinterpret_cast<const uint8_t*>(data), static_cast<long>(len));
    return true;
}

bool Persister::write_string(PyObject* str) {
    if (is_interned_unicode(str)) {
        uint64_t index;
        if (cached_string_index(str, index)) {
            write_size(STR_REF, index);
            return true;
        }
        return write_interned_string(str);
    }
    if (!write_str_value(str)) [[unlikely]]
        return write_unencodable(str);
    ++interned_counter;
    return true;
}

// An interned string the cache in front of the string table does not hold.
bool Persister::write_interned_string(PyObject* str) {
    auto it = interned_index.find(str);
    if (it == interned_index.end()) return write_new_interned_string(str);
    cache_string_index(str, it->second);
    write_size(STR_REF, it->second);
    return true;
}

// A string without a UTF-8 form goes to the serializer, like any value without a
// native record: no STR record, so it takes no string index.
bool Persister::write_unencodable(PyObject* str) { return write_fallback(str); }

bool Persister::write_new_interned_string(PyObject* str) {
    // Registered only once its record is in the buffer: a string recorded another way
    // takes no index.
    if (!write_str_value(str)) return write_unencodable(str);
    tables_changed();
    added_strings.push_back(str);
    interned_index.emplace(str, interned_counter);
    cache_string_index(str, interned_counter);
    Py_INCREF(str);
    ++interned_counter;
    return true;
}

void Persister::write_bytes_header(PyObject* bytes) {
    write_size(BYTES, static_cast<uint64_t>(PyBytes_GET_SIZE(bytes)));
}

void Persister::write_bytes_data(PyObject* bytes) {
    emit_bytes(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)),
               static_cast<long>(PyBytes_GET_SIZE(bytes)));
}

[[gnu::always_inline]] inline void Persister::write_bytes_value(PyObject* bytes) {
    write_sized_payload(BYTES, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes)),
                        static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

void Persister::write_pickled_value(PyObject* bytes) {
    write_size(PICKLED, static_cast<uint64_t>(PyBytes_GET_SIZE(bytes)));
    write_bytes_data(bytes);
}

namespace {

// What write() does with a value is chosen by its type's subclass flags, one bit for
// each of int, str, bytes, tuple, list and dict: one load from the type object, which
// every value of that type shares, and a test of a bit per kind. The branch of a kind
// checks the exact type (a subtype, or bool under int, goes to write_other()); a type
// with none of the bits is None or goes to write_other().
constexpr unsigned long KIND_INT = Py_TPFLAGS_LONG_SUBCLASS;
constexpr unsigned long KIND_STR = Py_TPFLAGS_UNICODE_SUBCLASS;
constexpr unsigned long KIND_BYTES = Py_TPFLAGS_BYTES_SUBCLASS;
constexpr unsigned long KIND_TUPLE = Py_TPFLAGS_TUPLE_SUBCLASS;
constexpr unsigned long KIND_LIST = Py_TPFLAGS_LIST_SUBCLASS;
constexpr unsigned long KIND_DICT = Py_TPFLAGS_DICT_SUBCLASS;

inline unsigned long kind_of(PyObject* obj) { return Py_TYPE(obj)->tp_flags; }

// Whether writing obj runs no Python code: ints of 64 bits, a str whose UTF-8 form is
// at hand, bytes and None.
inline bool runs_no_callback(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type)
        return PyUnicode_IS_COMPACT_ASCII(obj) ||
               reinterpret_cast<PyCompactUnicodeObject*>(obj)->utf8 != nullptr;
    if (type == &PyLong_Type) return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj));
    return type == &PyBytes_Type || obj == Py_None;
}

}  // namespace

// Python code runs only inside callbacks (serializer, intern serializer), and a callback
// may change the container being walked or free its elements. So an element that may
// lead to a callback is held while it is written (Hold), and after any callback the
// container's size and the writer are checked again (the element loops).
//
// The common records are written here, at pos; the rest out of line. A chain of
// tests of the kind bits (the build keeps the compiler from making it a jump table):
// its conditional branches are predicted better than one indirect jump, and learn
// repeating patterns of kinds. Scalars come first, the commoner ones earlier.
template <bool Hold, bool Inline>
[[gnu::always_inline]] inline bool Persister::write_kind(unsigned long kind, PyObject* obj,
                                                          size_t& pos) {
    if (kind & KIND_INT) {
        if (Py_IS_TYPE(obj, &PyLong_Type)) [[likely]] {
            PyLongObject* lo = reinterpret_cast<PyLongObject*>(obj);
            if (PyUnstable_Long_IsCompact(lo)) [[likely]] {
                uint8_t* d = stage_room_at(pos, 9);
                pos += put_int(d, static_cast<int64_t>(PyUnstable_Long_CompactValue(lo)));
                return true;
            }
            // Beyond 64 bits the serializer runs.
            return call_out<Hold, &Persister::write_long>(obj, pos);
        }
    } else if (kind & KIND_STR) {
        if (Py_IS_TYPE(obj, &PyUnicode_Type)) [[likely]] {
            if (PyUnicode_CHECK_INTERNED(obj)) {
                uint64_t index;
                if (cached_string_index(obj, index)) [[likely]] {
                    uint8_t* d = stage_room_at(pos, 9);
                    pos += put_size(d, STR_REF, index);
                    return true;
                }
                return call_out<false, &Persister::write_interned_string>(obj, pos);
            }
            if (PyUnicode_IS_COMPACT_ASCII(obj)) [[likely]] {
                // The characters are the UTF-8 form; they follow the object header.
                const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
                if (n <= SHORT_COPY) [[likely]] {
                    uint8_t* d = stage_room_at(pos, 9 + SHORT_COPY);
                    const size_t head = put_size(d, STR, n);
                    copy_short_after_header(
                        d + head,
                        reinterpret_cast<const uint8_t*>(reinterpret_cast<PyASCIIObject*>(obj) + 1),
                        n);
                    pos += head + n;
                    ++interned_counter;
                    return true;
                }
            }
            // The callback of a string without a UTF-8 form gets the string as its
            // argument, and nothing uses the string after it.
            return call_out<false, &Persister::write_string>(obj, pos);
        }
    } else if (kind & KIND_BYTES) {
        if (Py_IS_TYPE(obj, &PyBytes_Type)) [[likely]] {
            const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(obj));
            if (n <= SHORT_COPY) [[likely]] {
                uint8_t* d = stage_room_at(pos, 9 + SHORT_COPY);
                const size_t head = put_size(d, BYTES, n);
                copy_short_after_header(d + head,
                                        reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), n);
                pos += head + n;
                return true;
            }
            staged = pos;
            write_bytes_value(obj);
            pos = staged;
            return true;
        }
    } else if (kind & KIND_TUPLE) {
        // Held by write_sequence() if it needs to be.
        if (Py_IS_TYPE(obj, &PyTuple_Type)) [[likely]]
            return Inline ? write_sequence<false>(obj, pos) : write_sequence_level<false>(obj, pos);
    } else if (kind & KIND_LIST) {
        if (Py_IS_TYPE(obj, &PyList_Type)) [[likely]]
            return Inline ? write_sequence<true>(obj, pos) : write_sequence_level<true>(obj, pos);
    } else if (kind & KIND_DICT) {
        if (Py_IS_TYPE(obj, &PyDict_Type)) [[likely]]
            return Inline ? write_mapping(obj, pos) : write_mapping_level(obj, pos);
    } else if (obj == Py_None) {
        *stage_room_at(pos, 1) = create_fixed_size(NONE).raw;
        ++pos;
        return true;
    }
    // Subtypes (bool among them), and every type without a native record of its own.
    return call_out<Hold, &Persister::write_other>(obj, pos);
}

bool Persister::callbacks_left_intact(uint64_t& seen, bool size_changed, const char* what) {
    seen = callbacks;
    if (size_changed) {
        PyErr_Format(PyExc_RuntimeError, "%s changed size while it was persisted", what);
        return false;
    }
    return writer_still_attached();
}

// The record of a scalar whose writing runs no Python code and needs no table: ints of
// 64 bits, a str whose string index the cache holds or a short ASCII one, short bytes,
// None. Records are never empty, so 0 says "not one of these".
size_t Persister::put_plain_scalar(uint8_t* d, PyObject* obj) {
    PyTypeObject* const type = Py_TYPE(obj);
    if (type == &PyLong_Type) {
        PyLongObject* lo = reinterpret_cast<PyLongObject*>(obj);
        if (!PyUnstable_Long_IsCompact(lo)) [[unlikely]]
            return 0;
        return put_int(d, static_cast<int64_t>(PyUnstable_Long_CompactValue(lo)));
    }
    if (type == &PyUnicode_Type) {
        if (PyUnicode_CHECK_INTERNED(obj)) {
            uint64_t index;
            if (!cached_string_index(obj, index)) [[unlikely]]
                return 0;
            return put_size(d, STR_REF, index);
        }
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(obj));
        if (!PyUnicode_IS_COMPACT_ASCII(obj) || n > SHORT_COPY) [[unlikely]]
            return 0;
        const size_t head = put_size(d, STR, n);
        copy_short_after_header(
            d + head, reinterpret_cast<const uint8_t*>(reinterpret_cast<PyASCIIObject*>(obj) + 1),
            n);
        ++interned_counter;
        return head + n;
    }
    if (type == &PyBytes_Type) {
        const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(obj));
        if (n > SHORT_COPY) [[unlikely]]
            return 0;
        const size_t head = put_size(d, BYTES, n);
        copy_short_after_header(d + head, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)),
                                n);
        return head + n;
    }
    if (obj == Py_None) {
        *d = create_fixed_size(NONE).raw;
        return 1;
    }
    return 0;
}

bool Persister::write_list(PyObject* list) {
    write_size(LIST, static_cast<uint64_t>(PyList_GET_SIZE(list)));
    return write_list_items<false>(list, 0);
}

template <bool Inline>
bool Persister::write_list_items(PyObject* list, Py_ssize_t start) {
    Level level(this);
    if (!level.ok()) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (start == n) return true;
    uint64_t seen = callbacks;
    LocalPosition local(this);
    size_t& pos = local.pos;
    // The kind of each element is found while the one before is written: the jump on
    // it, mispredicted as often as a mix of types makes it, resolves at once.
    PyObject* item = PyList_GET_ITEM(list, start);
    unsigned long kind = kind_of(item);
    for (Py_ssize_t i = start;;) {
        // Read afresh each time: a callback may have replaced the item array.
        PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
        // Elements live all over the heap: start loading a later one's header now.
        if (i + PREFETCH_AHEAD < n) __builtin_prefetch(items[i + PREFETCH_AHEAD]);
        PyObject* next = nullptr;
        unsigned long next_kind = 0;
        if (i + 1 < n) {
            next = items[i + 1];
            next_kind = kind_of(next);
        }
        if (!write_kind<true, Inline>(kind, item, pos)) return false;
        if (++i == n) return true;
        item = next;
        kind = next_kind;
        if (callbacks != seen) [[unlikely]] {
            // The header already promised n elements; the next one may be gone.
            if (!out_of_line(pos, [&] {
                    return callbacks_left_intact(seen, PyList_GET_SIZE(list) != n, "list");
                }))
                return false;
            item = PyList_GET_ITEM(list, i);
            kind = kind_of(item);
        }
    }
}

bool Persister::write_tuple(PyObject* tuple) {
    write_size(TUPLE, static_cast<uint64_t>(PyTuple_GET_SIZE(tuple)));
    return write_tuple_items<false>(tuple, 0);
}

template <bool Inline>
bool Persister::write_tuple_items(PyObject* tuple, Py_ssize_t start) {
    Level level(this);
    if (!level.ok()) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (start == n) return true;
    uint64_t seen = callbacks;
    LocalPosition local(this);
    size_t& pos = local.pos;
    // As in write_list: each element's kind is found while the one before is written.
    unsigned long kind = kind_of(PyTuple_GET_ITEM(tuple, start));
    for (Py_ssize_t i = start;;) {
        if (i + PREFETCH_AHEAD < n) __builtin_prefetch(PyTuple_GET_ITEM(tuple, i + PREFETCH_AHEAD));
        const unsigned long next_kind = i + 1 < n ? kind_of(PyTuple_GET_ITEM(tuple, i + 1)) : 0;
        if (!write_kind<false, Inline>(kind, PyTuple_GET_ITEM(tuple, i), pos)) return false;
        if (++i == n) return true;
        kind = next_kind;
        // A tuple holds its items and is itself held: only the writer can change.
        if (callbacks != seen &&
            !out_of_line(pos, [&] { return callbacks_left_intact(seen, false, "tuple"); }))
            return false;
    }
}

bool Persister::write_dict(PyObject* dict) {
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    write_size(DICT, static_cast<uint64_t>(n));
    return write_dict_items<false>(dict, 0, 0);
}

template <bool Inline>
bool Persister::write_dict_items(PyObject* dict, Py_ssize_t written, Py_ssize_t iter) {
    Level level(this);
    if (!level.ok()) return false;
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    uint64_t seen = callbacks;
    LocalPosition local(this);
    size_t& pos = local.pos;
    PyObject* k;
    PyObject* v;
    for (Py_ssize_t i = written; i < n; ++i) {
        if (callbacks != seen &&
            !out_of_line(pos, [&] {
                return callbacks_left_intact(seen, PyDict_GET_SIZE(dict) != n, "dictionary");
            }))
            return false;
        if (!PyDict_Next(dict, &iter, &k, &v)) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size while it was persisted");
            return false;
        }
        // Most keys run no callback when written: the value is still the dict's
        // afterwards. Any other key may run one that drops the value, which is then
        // held; the key is held as any value being written.
        const unsigned long key_kind = kind_of(k);
        PyObjectPtr key;
        PyObjectPtr value;
        if (!runs_no_callback(k)) [[unlikely]] {
            key.reset(Py_NewRef(k));
            value.reset(Py_NewRef(v));
        }
        if (!write_kind<false, Inline>(key_kind, k, pos)) return false;
        if (callbacks != seen &&
            !out_of_line(pos, [&] { return callbacks_left_intact(seen, false, "dictionary"); }))
            return false;
        if (!write_kind<true, Inline>(kind_of(v), v, pos)) return false;
    }
    return true;
}

// While only plain scalars are written no Python code runs: the sequence cannot change
// or go, so it is not held, and it nests nothing, so it takes no nesting level of its
// own beyond the bound's check; room for all its records is made at once. From the
// first element that is more than a plain scalar on, the general walk goes on.
//
// Each level of nesting takes one call (write_sequence_level(), write_mapping_level(),
// with their general walk inlined): one frame per level, as the nesting bound's stack
// budget assumes. But a long top-level value (a batch of values) holds many short
// containers of scalars, and a call's frame costs about what writing one does: its
// general walk (the Inline one) inlines their one pass (write_sequence(),
// write_mapping()), and only a container that needs more takes a call.
template <bool IsList>
bool Persister::write_sequence(PyObject* seq, size_t& pos) {
    Py_ssize_t i = 0;
    if (one_pass_sequence<IsList>(seq, pos, i)) [[likely]]
        return true;
    return write_sequence_rest<IsList, false>(seq, pos, i);
}

template <bool IsList>
bool Persister::write_sequence_level(PyObject* seq, size_t& pos) {
    Py_ssize_t i = 0;
    if (one_pass_sequence<IsList>(seq, pos, i)) [[likely]]
        return true;
    if (depth == 0 && Py_SIZE(seq) > PLAIN_SEQUENCE_MAX)
        return write_sequence_rest<IsList, true>(seq, pos, 0);
    staged = pos;
    PyObjectPtr held(Py_NewRef(seq));
    const bool ok = IsList ? write_list_items<false>(seq, i) : write_tuple_items<false>(seq, i);
    pos = staged;
    return ok;
}

// Writes the header and the leading plain scalars of seq at pos; true when that was all
// of it, else i is the first element left to the general walk (0 for a sequence too
// long for the one pass or too deep).
template <bool IsList>
bool Persister::one_pass_sequence(PyObject* seq, size_t& pos, Py_ssize_t& i) {
    const Py_ssize_t n = Py_SIZE(seq);
    if (n > PLAIN_SEQUENCE_MAX || depth >= MAX_NESTING) [[unlikely]] {
        pos += put_size(stage_room_at(pos, 9), IsList ? LIST : TUPLE, static_cast<uint64_t>(n));
        i = 0;
        return false;  // the general walk, which checks the nesting bound
    }
    PyObject* const* items = IsList ? reinterpret_cast<PyListObject*>(seq)->ob_item
                                    : reinterpret_cast<PyTupleObject*>(seq)->ob_item;
    uint8_t* const start = stage_room_at(pos, 9 + static_cast<size_t>(n) * (9 + SHORT_COPY));
    uint8_t* d = start + put_size(start, IsList ? LIST : TUPLE, static_cast<uint64_t>(n));
    Py_ssize_t at = 0;
    for (; at < n; ++at) {
        const size_t len = put_plain_scalar(d, items[at]);
        if (len == 0) [[unlikely]]
            break;
        d += len;
    }
    pos += static_cast<size_t>(d - start);
    i = at;
    return at == n;
}

// The general walk of a sequence whose header and first elements are written, from
// element `from` on; the sequence is held meanwhile.
template <bool IsList, bool Inline>
bool Persister::write_sequence_rest(PyObject* seq, size_t& pos, Py_ssize_t from) {
    staged = pos;
    PyObjectPtr held(Py_NewRef(seq));
    const bool ok =
        IsList ? write_list_items<Inline>(seq, from) : write_tuple_items<Inline>(seq, from);
    pos = staged;
    return ok;
}

// As for sequences: entries whose key and value are both plain scalars are written in
// one pass; from the first other entry on, the general walk goes on. An entry is
// written whole or not at all here (its key's record is taken back, with the string
// it counted, when its value is not plain).
bool Persister::write_mapping(PyObject* dict, size_t& pos) {
    Py_ssize_t i = 0;
    Py_ssize_t entry = 0;
    if (one_pass_mapping(dict, pos, i, entry)) [[likely]]
        return true;
    return write_mapping_rest<false>(dict, pos, i, entry);
}

bool Persister::write_mapping_level(PyObject* dict, size_t& pos) {
    Py_ssize_t i = 0;
    Py_ssize_t entry = 0;
    if (one_pass_mapping(dict, pos, i, entry)) [[likely]]
        return true;
    if (depth == 0 && PyDict_GET_SIZE(dict) > PLAIN_SEQUENCE_MAX / 2)
        return write_mapping_rest<true>(dict, pos, 0, 0);
    staged = pos;
    PyObjectPtr held(Py_NewRef(dict));
    const bool ok = write_dict_items<false>(dict, i, entry);
    pos = staged;
    return ok;
}

// As one_pass_sequence(); entry is the iterator position of the first entry left.
bool Persister::one_pass_mapping(PyObject* dict, size_t& pos, Py_ssize_t& i, Py_ssize_t& entry) {
    const Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (n > PLAIN_SEQUENCE_MAX / 2 || depth >= MAX_NESTING) [[unlikely]] {
        pos += put_size(stage_room_at(pos, 9), DICT, static_cast<uint64_t>(n));
        i = entry = 0;
        return false;  // the general walk, which checks the nesting bound
    }
    uint8_t* const start = stage_room_at(pos, 9 + static_cast<size_t>(n) * 2 * (9 + SHORT_COPY));
    uint8_t* d = start + put_size(start, DICT, static_cast<uint64_t>(n));
    Py_ssize_t at = 0;
    Py_ssize_t iter = 0;
    Py_ssize_t at_entry = 0;
    PyObject* k;
    PyObject* v;
    // Nothing changes the dict here: it has its n entries.
    const DictEntries entries(dict);
    for (; at < n; ++at) {
        at_entry = iter;
        const uint64_t strings = interned_counter;
        size_t len = 0;
        entries.next(iter, k, v);
        const size_t key_len = put_plain_scalar(d, k);
        if (key_len != 0) [[likely]]
            len = put_plain_scalar(d + key_len, v);
        if (len == 0) [[unlikely]] {
            interned_counter = strings;
            break;
        }
        d += key_len + len;
    }
    pos += static_cast<size_t>(d - start);
    i = at;
    entry = at_entry;
    return at == n;
}

// The general walk of a dict whose header and first `written` entries are written,
// from iterator position iter on; the dict is held meanwhile.
template <bool Inline>
bool Persister::write_mapping_rest(PyObject* dict, size_t& pos, Py_ssize_t written,
                                   Py_ssize_t iter) {
    staged = pos;
    PyObjectPtr held(Py_NewRef(dict));
    const bool ok = write_dict_items<Inline>(dict, written, iter);
    pos = staged;
    return ok;
}

bool Persister::write_memoryview(PyObject* view) {
    PyObjectPtr copy(PyBytes_FromObject(view));  // bytes(view); fails for a released view
    if (!copy) return false;
    write_bytes_value(copy.get());
    return true;
}

PyObject* Persister::maybe_intern_payload(PyObject* obj) {
    if (!intern_serializer) return Py_NewRef(Py_None);
    tarnwick::GILGuard gil;
    ++callbacks;
    return PyObject_CallOneArg(intern_serializer, obj);
}

void Persister::remember_intern(uint64_t key, int index, PyObject* keyed,
                                PyObject* definition) {
    tables_changed();
    auto it = interns.find(key);
    if (it == interns.end()) {
        intern_undo.push_back(InternUndo{key, false, InternEntry{0, nullptr, nullptr}});
        auto placed = interns.emplace(key, InternEntry{index, nullptr, nullptr});
        placed.first.value().held = Py_XNewRef(keyed);
        placed.first.value().definition = Py_XNewRef(definition);
    } else {
        // The old entry's references move to the journal until the value commits.
        intern_undo.push_back(InternUndo{key, true, it->second});
        it.value() = InternEntry{index, Py_XNewRef(keyed), Py_XNewRef(definition)};
    }
}

namespace {

// The next intern index, or -1 with OverflowError once 31 bits are used up.
int take_intern_index(int& counter) {
    if (counter == INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "intern table is full");
        return -1;
    }
    return counter++;
}

}  // namespace

bool Persister::write_interned_object(PyObject* obj) {
    const uint64_t key = pointer_handle(obj);
    auto it = interns.find(key);
    if (it != interns.end()) {
        int index = it->second.index;
        if (index < 0 && !define_again(key, index)) return false;
        write_intern_lookup(index);
        return true;
    }
    PyObjectPtr payload(maybe_intern_payload(obj));
    if (!payload) return false;
    if (!writer_still_attached()) return false;
    if (payload.get() == Py_None) {
        payload.reset();
        return write_fallback(obj);
    }
    Level level(this);  // a payload may lead back to obj
    if (!level.ok()) return false;
    emit(Intern);
    if (!write(payload.get())) return false;
    // The index is taken once the payload is complete: definitions nested in it keep
    // the lower indices, as readers number them.
    int index = take_intern_index(intern_counter);
    if (index < 0) return false;
    remember_intern(key, index, obj);
    write_intern_lookup(index);
    return true;
}

bool Persister::write_fallback(PyObject* obj) {
    tarnwick::GILGuard gil;
    PyObjectPtr result;
    {
        // The serializer runs with the cyclic collector off.
        int was_enabled = PyGC_Disable();
        ++callbacks;
        result.reset(PyObject_CallOneArg(serializer, obj));
        if (was_enabled) PyGC_Enable();
    }
    if (!result) return false;
    if (!writer_still_attached()) return false;
    if (PyBytes_Check(result.get())) {
        write_pickled_value(result.get());
        return true;
    }
    Level level(this);  // a serializer may keep returning values it must serialize
    if (!level.ok()) return false;
    emit(SerializeError);
    return write(result.get());
}

// Values without an entry in the kinds table: Binding (and its subtypes), memoryview
// and everything that goes through the intern table; and, as a backstop, the exact
// types the table should have held.
bool Persister::write_other(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (Binding_Check(obj)) return emit_handle_ref(Binding_Handle(obj));
    if (type == &PyMemoryView_Type) return write_memoryview(obj);
    if (obj == Py_None) {
        emit(NONE);
        return true;
    }
    if (type == &PyBytes_Type) {
        write_bytes_value(obj);
        return true;
    }
    if (type == &PyLong_Type) return write_long(obj);
    if (type == &PyUnicode_Type) return write_string(obj);
    if (type == &PyTuple_Type) return write_tuple(obj);
    if (type == &PyList_Type) return write_list(obj);
    if (type == &PyDict_Type) return write_dict(obj);
    return write_interned_object(obj);
}

bool Persister::write(PyObject* obj) {
    LocalPosition local(this);
    return write_kind<false, false>(kind_of(obj), obj, local.pos);
}

bool Persister::write_object(PyObject* obj) {
    if (!attach_writer()) {
        Persister_set_uninitialised_error();
        return false;
    }
    begin_records();
    Transaction tx(this);
    // The writer is checked once more after the last callback.
    bool ok = write(obj) && writer_still_attached();
    if (ok)
        tx.commit();
    else
        tx.rollback();
    return ok;
}

void Persister::take_run_facts() {
    begin_records();
    run_facts_at = callbacks;
    run_mark = mark_value();
}

void Persister::end_run() {
    sync();  // cannot allocate: the run's values reserved the room
    settle_journals(0, 0);
    run_facts_at = kNoRunFacts;
}

bool Persister::write_dropped(PyObject* payload) {
    if (!attach_writer()) {
        Persister_set_uninitialised_error();
        return false;
    }
    begin_records();
    Transaction tx(this);
    emit(Dropped);
    bool ok = write(payload) && writer_still_attached();
    if (ok)
        tx.commit();
    else
        tx.rollback();
    return ok;
}

bool Persister::emit_handle_ref(uint64_t handle) {
    auto it = interns.find(handle);
    if (it == interns.end()) {
        write_binding_lookup(handle);
        return true;
    }
    int index = it->second.index;
    if (index < 0 && !define_again(handle, index)) return false;
    write_intern_lookup(index);
    return true;
}

bool Persister::write_handle_ref(uint64_t handle) {
    begin_records();
    auto it = interns.find(handle);
    if (it != interns.end() && it->second.index < 0) [[unlikely]] {
        // The first use in a new stream defines the entry again: a value of its own.
        tarnwick::GILGuard gil;
        Transaction tx(this);
        if (!emit_handle_ref(handle)) {
            tx.rollback();
            return false;
        }
        tx.commit();
        return true;
    }
    emit_handle_ref(handle);
    sync_or_withdraw(0);
    return true;
}

// Defines the explicit intern entry under key again in the current stream, where it
// is first used; index receives its new index. False with the Python error set.
bool Persister::define_again(uint64_t key, int& index) {
    tarnwick::GILGuard gil;
    auto it = interns.find(key);
    // Writing the definition may run callbacks: both objects are held meanwhile.
    PyObjectPtr keyed(Py_XNewRef(it->second.held));
    PyObjectPtr definition(Py_NewRef(it->second.definition));
    Level level(this);
    if (!level.ok()) return false;
    emit(Intern);
    if (!write(definition.get())) return false;
    index = take_intern_index(intern_counter);
    if (index < 0) return false;
    remember_intern(key, index, keyed.get(), definition.get());
    return true;
}

// A new stream: the records written from here on number their strings and interns
// from zero, as a reader that meets the stream-start record does.
void Persister::open_stream() {
    if (stream_generation != fork_generation()) {
        // In a forked child the tables describe the parent's stream, which a reader
        // of the child's records (split out of a shared output) never sees.
        forget_stream_tables();
        stream_generation = fork_generation();
        stream_start_due = true;
    }
    if (stream_start_due) {
        // In a run of values the stage may hold the earlier values' bytes.
        const size_t mark = staged;
        emit(StreamStart);
        sync_or_withdraw(mark);
        stream_start_due = false;
    }
}

void Persister::forget_stream_tables() {
    tarnwick::GILGuard gil;  // the entries hold references
    StringTable strings;
    strings.swap(interned_index);
    forget_cached_strings();
    interned_counter = 0;
    // Interned objects are interned again at their next write; explicit definitions
    // are kept, to be defined again at their first use.
    std::vector<InternEntry> dropped;
    for (auto it = interns.begin(); it != interns.end();) {
        if (it->second.definition) {
            it.value().index = -1;
            ++it;
        } else {
            dropped.push_back(it->second);
            it = interns.erase(it);
        }
    }
    intern_counter = 0;
    // Released once the tables are consistent: a finaliser may run here.
    for (auto& kv : strings) Py_DECREF(kv.first);
    for (auto& e : dropped) e.release();
}

bool Persister::intern(PyObject* obj, uint64_t key, PyObject* keyed) {
    if (!attach_writer()) {
        Persister_set_uninitialised_error();
        return false;
    }
    begin_records();
    Transaction tx(this);
    auto it = interns.find(key);
    if (it != interns.end() && it->second.index >= 0) {
        write_intern_lookup(it->second.index);
        tx.commit();
        return true;
    }
    emit(Intern);
    bool ok = write(obj) && writer_still_attached();
    if (ok) {
        int index = take_intern_index(intern_counter);
        ok = index >= 0;
        if (ok) remember_intern(key, index, keyed, obj);
    }
    if (ok)
        tx.commit();
    else
        tx.rollback();
    return ok;
}

void Persister::start_collection(PyObject* type, size_t len) {
    const ContainerKind* kind = container_kind_of_type(reinterpret_cast<PyTypeObject*>(type));
    if (!kind) {
        {
            tarnwick::GILGuard gil;
            PyErr_SetString(PyExc_ValueError, "unknown collection type");
        }
        throw PythonError{};
    }
    begin_records();
    write_size(kind->record, len);
    sync_or_withdraw(0);
}

void Persister::write_heartbeat() {
    begin_records();
    emit(Heartbeat);
    sync_or_withdraw(0);
}

void Persister::write_pickled(PyObject* bytes) {
    tarnwick::GILGuard gil;
    if (!PyBytes_Check(bytes)) {
        PyErr_Format(PyExc_TypeError, "write_pickled() argument must be bytes, not %.200s",
                     Py_TYPE(bytes)->tp_name);
        throw PythonError{};
    }
    begin_records();
    // A large payload goes to the buffer after its header: withdrawn together.
    Transaction tx(this);
    write_pickled_value(bytes);
    tx.commit();
}

int Persister::flush() { return fw ? fw->flush() : 0; }

void Persister::prepare_resume() {
    if (fw) fw->stamp_pid();
}

void Persister::reset_state() {
    tarnwick::GILGuard gil;  // the entries hold references
    InternTable old;
    old.swap(interns);
    intern_counter = 0;
    for (auto& kv : old) {
        InternEntry e = kv.second;
        e.release();
    }
}

void Persister::forget_cached_strings() {
    std::fill(std::begin(str_cache), std::end(str_cache), StrCacheSlot{nullptr, 0});
}

int Persister::traverse(visitproc visit, void* arg) const {
    Py_VISIT(framed_writer_obj);
    Py_VISIT(serializer);
    Py_VISIT(intern_serializer);
    for (auto& kv : interned_index) Py_VISIT(kv.first);
    for (auto& kv : interns) {
        Py_VISIT(kv.second.held);
        Py_VISIT(kv.second.definition);
    }
    return 0;
}

void Persister::clear() {
    Py_CLEAR(serializer);
    Py_CLEAR(intern_serializer);
    {
        StringTable old;
        old.swap(interned_index);
        added_strings.clear();
        forget_cached_strings();
        for (auto& kv : old) Py_DECREF(kv.first);
    }
    {
        InternTable old;
        old.swap(interns);
        std::vector<InternUndo> undo;
        undo.swap(intern_undo);
        for (auto& kv : old) {
            InternEntry e = kv.second;
            e.release();
        }
        for (auto& u : undo)
            if (u.had_old) u.old.release();
    }
    if (framed_writer_obj) FramedWriter_detach(framed_writer_obj);
    Py_CLEAR(framed_writer_obj);
    fw = nullptr;
    staged = 0;
    intern_counter = 0;
    interned_counter = 0;
}

bool Persister_output_may_hold_stream(FramedWriter* fw) {
    if (fw->bytes_written() > 0 || fw->buffered() > 0) return true;
    struct stat st;
    if (fw->is_closed() || fstat(fw->fd(), &st) != 0) return false;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return true;
    return S_ISREG(st.st_mode) && st.st_size > 0;
}

void Persister_set_in_use_error() {
    PyErr_SetString(PyExc_RuntimeError,
                    "Persister is already in use (by one of its own callbacks or another "
                    "thread)");
}

void Persister_set_uninitialised_error() {
    PyErr_SetString(PyExc_RuntimeError, "Persister is not initialised");
}

bool Persister::ready_to_write() {
    if (!attach_writer()) {
        Persister_set_uninitialised_error();
        return false;
    }
    if (fw->is_closed()) {
        FramedWriter_set_closed_error();
        return false;
    }
    return true;
}

bool Persister::output_open() const {
    FramedWriter* w = current_writer();
    return w != nullptr && !w->is_closed();
}

void Persister::release_after_fork() {
    in_use.store(false, std::memory_order_relaxed);
    // A value the parent was writing is completed by the parent; its journal here
    // describes a transaction that will never end. Its references are left alone
    // (the parent's thread owned them); only the journal is emptied.
    added_strings.clear();
    intern_undo.clear();
    depth = 0;
    staged = 0;
    run_facts_at = kNoRunFacts;
    FramedWriter_release_after_fork(framed_writer_obj);
}

// ---- entry points of the queue's writer thread ----

bool Persister_write_object(Persister* p, PyObject* obj) {
    PersisterUse use(p);
    if (!use.ok()) {
        use.set_error();
        return false;
    }
    if (!p->ready_to_write()) return false;
    return p->write_object(obj);
}

bool Persister_intern_handle(Persister* p, PyObject* obj, uint64_t handle) {
    PersisterUse use(p);
    if (!use.ok()) {
        use.set_error();
        return false;
    }
    if (!p->ready_to_write()) return false;
    // The queue keys interned objects by their address; then obj is kept alive with it.
    return p->intern(obj, handle, handle == pointer_handle(obj) ? obj : nullptr);
}

namespace {

// Runs without the interpreter lock: takes it only to report why it cannot go on.
bool usable_without_lock(Persister* p, PersisterUse& use) {
    if (!use.ok()) {
        tarnwick::GILGuard gil;
        use.set_error();
        return false;
    }
    if (!p->attach_writer() || !p->output_open()) {
        tarnwick::GILGuard gil;
        p->ready_to_write();  // sets the error
        return false;
    }
    return true;
}

}  // namespace

bool Persister_write_binding_lookup(Persister* p, uint64_t handle) {
    PersisterUse use(p);
    if (!usable_without_lock(p, use)) return false;
    return p->write_handle_ref(handle);
}

bool Persister_start_collection(Persister* p, PyObject* type, uint64_t len) {
    PersisterUse use(p);
    if (!usable_without_lock(p, use)) return false;
    p->start_collection(type, static_cast<size_t>(len));
    return true;
}

bool Persister_write_heartbeat(Persister* p) {
    tarnwick::GILGuard gil;
    PersisterUse use(p);
    if (!use.ok()) {
        use.set_error();
        return false;
    }
    if (!p->ready_to_write()) return false;
    p->write_heartbeat();
    return true;
}

bool Persister_write_dropped(Persister* p, PyObject* payload) {
    PersisterUse use(p);
    if (!use.ok()) {
        use.set_error();
        return false;
    }
    if (!p->ready_to_write()) return false;
    return p->write_dropped(payload);
}

}  // namespace tarnwick_stream
