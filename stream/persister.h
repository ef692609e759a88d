// The native Persister: turns Python values into tape records in a FramedWriter's
// buffer. Entry points used by the queue's writer thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <tsl/robin_map.h>

#include <atomic>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "framed_writer.h"
#include "identity_map.h"
#include "py_framed_writer.h"  // WriterUse
#include "python_error.h"
#include "stream.h"            // PyObjectPtr
#include "wireformat.h"

namespace tarnwick_stream {

// One entry of the object intern table. `held` is a strong reference to the object
// whose identity is the key (null when the key is a caller's handle, not an address),
// so that the address cannot be reused by another object while the entry exists.
// `definition` is the value an explicit intern() wrote (a strong reference), kept so
// that a new stream can define it again at its first use; it is null for objects
// interned through the intern serializer, which a new stream simply interns again.
// `index` is -1 for an entry of an earlier stream not yet defined in the current one.
struct InternEntry {
    int index;
    PyObject* held;
    PyObject* definition;

    void release() {
        Py_XDECREF(held);
        Py_XDECREF(definition);
        held = definition = nullptr;
    }
};

// Undo record for one change of the intern table made by the value being written.
struct InternUndo {
    uint64_t key;
    bool had_old;
    InternEntry old;  // the overwritten entry (its reference now owned here)
};

using InternTable = tsl::robin_map<uint64_t, InternEntry, PyObjectIdentityHash>;
using StringTable = tsl::robin_map<PyObject*, uint64_t, PyObjectIdentityHash>;

// The native serialiser behind a tarnwick_stream.Persister object. It lives exactly as
// long as that object (created with it, deleted by its deallocator), so code holding a
// reference to the object may keep this pointer meanwhile.
class Persister {
public:
    Persister();
    // Releases every reference it holds (interpreter lock held).
    ~Persister();
    Persister(const Persister&) = delete;
    Persister& operator=(const Persister&) = delete;

    // ---- configuration (interpreter lock held) ----

    // Starts writing into writer_obj, a FramedWriter object whose native writer is
    // writer, with the given serializers (intern_serializer may be null); takes new
    // references to all three objects.
    void open(PyObject* writer_obj, FramedWriter* writer, PyObject* serializer,
              PyObject* intern_serializer);
    // Whether open() has run and nothing has cleared it since.
    bool initialised() const { return framed_writer_obj != nullptr; }
    // The FramedWriter object written to (borrowed), or null.
    PyObject* writer_object() const { return framed_writer_obj; }
    // The native writer of the held writer object, read afresh: re-initialising the
    // FramedWriter replaces its native writer.
    FramedWriter* current_writer() const;
    // Refreshes the writer used by the operations; false (nothing set) when there is
    // no writer.
    bool attach_writer();
    // attach_writer() for an operation that writes: false with the Python error set
    // (lock held) when there is no writer or its output is closed.
    bool ready_to_write();

    // ---- operations ----

    bool write_object(PyObject* obj);
    // A run of values written back to back by one caller that holds the Persister's
    // claim and the interpreter lock throughout (the queue's writer thread): after
    // ready_to_write(), write_object_in_run() per value, then end_run() before anything
    // else uses the Persister or the lock is let go. A value's records may wait in the
    // stage and its tables' journals are kept until end_run(); a value that fails is
    // withdrawn alone, as by write_object(). end_run() moves the staged bytes without
    // allocating: each value reserved room for them in the buffer.
    // pending: the bytes not yet written once the value is (pending_bytes()).
    [[gnu::always_inline]] inline bool write_object_in_run(PyObject* obj, size_t& pending);
    void end_run();
    // The DROPPED marker (0x7D) with payload as its one record, in place of a value
    // that could not be written.
    bool write_dropped(PyObject* payload);
    bool write_handle_ref(uint64_t handle);
    // Defines obj under key. `keyed` is the object whose address key is (kept alive
    // while the entry exists), or null when key is not an address.
    bool intern(PyObject* obj, uint64_t key, PyObject* keyed);
    void start_collection(PyObject* type, size_t len);
    void write_heartbeat();
    void write_pickled(PyObject* bytes);
    // The flush family returns 0 or the errno of a failed write(2).
    int flush();
    int flush_background() { return flush(); }
    int shutdown() { return flush(); }
    void prepare_resume();
    void reset_state();

    // Serialised bytes waiting in the output buffer for the next flush; read on the
    // thread that drives the Persister, between its operations.
    // Serialised bytes not yet written, staged ones included (during a run they wait in
    // the stage between values).
    size_t pending_bytes() const { return fw ? fw->buffered() + staged : 0; }
    // True when the output can take records: a failure to write a value is then the
    // value's own, not the output's.
    bool output_open() const;
    // In a forked child: lets go of what a thread of the parent held at the fork (the
    // Persister's and its writer's claims, a value half written, the buffered bytes),
    // so that the child owns its writer (interpreter lock held).
    void release_after_fork();

    // ---- garbage-collector support ----

    // Visits every Python object the Persister holds a reference to.
    int traverse(visitproc visit, void* arg) const;
    // Releases every reference and empties both tables; the Persister is then
    // uninitialised.
    void clear();

private:
    class Level;
    class Transaction;
    friend class PersisterUse;

    // Where a top-level value began: what withdraw() restores when the value fails.
    struct ValueMark {
        FramedWriter* writer;
        size_t buffered;
        uint64_t flushed;  // the writer's bytes_written()
        size_t staged;
        uint64_t string_counter;
        int intern_counter;
        size_t strings;  // journal lengths
        size_t undo;
    };
    ValueMark mark_value() const {
        return ValueMark{fw, fw->buffered(), fw->bytes_written(), staged, interned_counter,
                         intern_counter, added_strings.size(), intern_undo.size()};
    }
    // Withdraws everything the value begun at mark changed: table entries, counters,
    // its bytes in the stage and the buffer. Keeps the pending Python error.
    [[gnu::noinline]] void withdraw(const ValueMark& mark);
    // The mark of a run's value being written. What only Python code or a change of
    // the intern or string table can change (the writer, its flushed bytes, the intern
    // counter, the journal lengths) is taken when the run begins and again after either
    // (take_run_facts); a value stores only its stage and buffer positions and its
    // string counter, which most values move.
    ValueMark run_mark{};
    [[gnu::noinline]] void take_run_facts();
    // Before the intern table, the intern counter or the string table changes (the
    // journals grow): a run takes its mark's table part afresh before its next value.
    void tables_changed() { run_facts_at = kNoRunFacts; }

    PyObject* framed_writer_obj = nullptr;  // owned
    FramedWriter* fw = nullptr;  // borrowed from framed_writer_obj, refreshed per operation
    PyObject* serializer = nullptr;         // owned
    PyObject* intern_serializer = nullptr;  // owned, may be null
    InternTable interns;                    // identity key or handle -> intern index
    int intern_counter = 0;                 // next intern index
    StringTable interned_index;      // interned str (strong reference) -> string index
    uint64_t interned_counter = 0;   // STR records written: the index the next one takes
    // A stream-start record goes before the next record: the output may already have
    // shown a reader an earlier stream (set at initialisation), or this is a process
    // forked from the one that began the stream.
    bool stream_start_due = false;
    uint64_t stream_generation;  // fork_generation() when the current stream began

    // Two-way set-associative cache in front of interned_index: most values of a
    // recording come from a small set of names, and two compares beat a hash-table
    // probe. Two ways, because names scattered over the heap share sets: a
    // direct-mapped cache lets such pairs evict each other on every use.
    struct StrCacheSlot {
        PyObject* str;
        uint64_t index;
    };
    static constexpr size_t STR_CACHE_SETS = 2048;
    alignas(32) StrCacheSlot str_cache[2 * STR_CACHE_SETS] = {};
    // A set per 64 bytes of address: a str object is longer than 32 bytes, so at most
    // two start in one such block, and names allocated one after another (in blocks of
    // 64 bytes or more) take neighbouring sets, which share cache lines, instead of
    // every fourth set, and wrap around only after four times as much heap.
    StrCacheSlot* str_cache_set(PyObject* s) {
        return &str_cache[2 * ((reinterpret_cast<uintptr_t>(s) >> 6) & (STR_CACHE_SETS - 1))];
    }
    // The string index of an interned str when the cache holds it.
    // Which way holds a name is as random as the names of a mix: the way is picked by
    // indexing, not by a branch.
    [[gnu::always_inline]] bool cached_string_index(PyObject* s, uint64_t& index) {
        const StrCacheSlot* set = str_cache_set(s);
        const StrCacheSlot& slot = set[set[0].str != s];
        index = slot.index;
        return slot.str == s;
    }
    // Enters s as the most recently used of its set.
    void cache_string_index(PyObject* s, uint64_t index) {
        StrCacheSlot* set = str_cache_set(s);
        set[1] = set[0];
        set[0] = StrCacheSlot{s, index};
    }
    void uncache_string(PyObject* s) {
        StrCacheSlot* set = str_cache_set(s);
        for (int way = 0; way < 2; ++way)
            if (set[way].str == s) set[way] = StrCacheSlot{nullptr, 0};
    }
    void forget_cached_strings();

    // Roll-back journal of the top-level value being written: strings added to the
    // string table and changes of the intern table, withdrawn when the value fails.
    std::vector<PyObject*> added_strings;
    std::vector<InternUndo> intern_undo;
    uint64_t callbacks = 0;  // serializer and intern serializer calls made so far
    // In a run of values: `callbacks` when the run last made sure its stream had begun
    // (begin_records) and took the lasting part of its values' mark (run_mark), else
    // kNoRunFacts. Only Python code can re-open the output, flush it or fork, so a value
    // takes them again only after a callback ran or a table changed.
    static constexpr uint64_t kNoRunFacts = ~uint64_t{0};
    uint64_t run_facts_at = kNoRunFacts;
    int depth = 0;           // current nesting of write()
    uintptr_t stack_base = 0;  // native stack position where the top-level value began
    // Set while an operation runs: a second caller (a callback of this Persister or
    // another thread) is refused instead of corrupting a half-written record.
    std::atomic<bool> in_use{false};

    // Records are composed in this stage and moved to the FramedWriter's buffer in
    // chunks (when it fills, when an operation completes), so that the many small
    // pieces of a value cost a store each rather than a call into the buffer. Outside
    // an operation and a run of values the stage is empty.
    static constexpr size_t STAGE_SIZE = 4096;
    size_t staged = 0;
    uint8_t stage[STAGE_SIZE];

    // Moves the staged bytes to the FramedWriter. When the buffer cannot grow it
    // throws with the stage intact: the operation that staged them fails as a whole,
    // and the bytes of the run's earlier values stay.
    void sync() {
        if (staged) {
            fw->write_bytes(stage, staged);
            staged = 0;
        }
    }
    // sync() for an operation outside a transaction that staged its records after
    // mark: when the move fails, they are withdrawn from the stage.
    void sync_or_withdraw(size_t mark) {
        try {
            sync();
        } catch (...) {
            staged = mark;
            throw;
        }
    }
    // Room for n (at most STAGE_SIZE) more bytes at the end of the stage.
    uint8_t* stage_room(size_t n) {
        if (STAGE_SIZE - staged < n) sync();
        return stage + staged;
    }
    // The element loops keep the stage position in a local, pos, while they write a
    // run of records, and store it back to `staged` before anything else runs: the
    // record bytes are stored through uint8_t pointers, which may alias the member, so
    // the compiler would reload it after each store.
    [[gnu::always_inline]] uint8_t* stage_room_at(size_t& pos, size_t n) {
        if (STAGE_SIZE - pos < n) [[unlikely]] {
            staged = pos;
            sync_stage();
            pos = 0;
        }
        return stage + pos;
    }
    [[gnu::noinline]] void sync_stage() { sync(); }
    // The stage position of a loop, kept in a local and stored back when it ends.
    class LocalPosition {
    public:
        explicit LocalPosition(Persister* p) : pos(p->staged), p_(p) {}
        ~LocalPosition() { p_->staged = pos; }
        LocalPosition(const LocalPosition&) = delete;
        LocalPosition& operator=(const LocalPosition&) = delete;
        size_t pos;

    private:
        Persister* p_;
    };
    // Runs the out-of-line writer Write for obj from a loop that keeps the position in
    // pos; holds obj meanwhile when Hold is set.
    template <bool Hold, bool (Persister::*Write)(PyObject*)>
    [[gnu::always_inline]] bool call_out(PyObject* obj, size_t& pos) {
        staged = pos;
        bool ok;
        if constexpr (Hold) {
            PyObjectPtr held(Py_NewRef(obj));
            ok = (this->*Write)(obj);
        } else {
            ok = (this->*Write)(obj);
        }
        pos = staged;
        return ok;
    }
    // Runs write, an operation on `staged`, from a loop that keeps the position in pos.
    template <typename Write>
    [[gnu::always_inline]] bool out_of_line(size_t& pos, Write write) {
        staged = pos;
        const bool ok = write();
        pos = staged;
        return ok;
    }
    void put_le(uint64_t v, size_t n) {
        uint8_t* d = stage_room(n);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(v >> (8 * i));
        staged += n;
    }

    // ---- record emission ----
    void emit(uint8_t v) {
        *stage_room(1) = v;
        ++staged;
    }
    void emit(int8_t v) { emit(static_cast<uint8_t>(v)); }
    void emit(uint16_t v) { put_le(v, 2); }
    void emit(int16_t v) { emit(static_cast<uint16_t>(v)); }
    void emit(uint32_t v) { put_le(v, 4); }
    void emit(int32_t v) { emit(static_cast<uint32_t>(v)); }
    void emit(uint64_t v) { put_le(v, 8); }
    void emit(int64_t v) { emit(static_cast<uint64_t>(v)); }
    void emit_bytes(const uint8_t* data, long n) {
        size_t len = static_cast<size_t>(n);
        if (len <= STAGE_SIZE - staged) {
            if (len) std::memcpy(stage + staged, data, len);
            staged += len;
        } else {
            sync();  // large payloads go to the buffer directly
            fw->write_bytes(data, len);
        }
    }
    void emit(Control c) { emit(c.raw); }
    void emit(FixedSizeTypes t) { emit(create_fixed_size(t).raw); }

    // ---- record writers ----

    // Stores the eight bytes of v at d, little-endian.
    static void store_le64(uint8_t* d, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap64(v);
#endif
        std::memcpy(d, &v, 8);
    }
    // Encodes the sized header of type with size n at d, which has room for 9 bytes,
    // and returns its length. Sizes of a mix of values are as unpredictable as their
    // types, so the classes up to two size bytes, which hold nearly all of them, are
    // told apart without branches; all eight size bytes are stored whatever the class
    // (only the header's own count).
    [[gnu::always_inline]] static size_t put_size(uint8_t* d, SizedTypes type, uint64_t n) {
        store_le64(d + 1, n);
        if (n <= 65534) [[likely]] {
            // 0: inline, 1: one size byte, 2: two; also the count of size bytes.
            const unsigned above_inline = n > MAX_INLINE_SIZE;
            const unsigned code = above_inline + static_cast<unsigned>(n > 254);
            const unsigned sized = ONE_BYTE_SIZE - 1 + code;
            const unsigned high = static_cast<unsigned>(n) ^
                                  ((static_cast<unsigned>(n) ^ sized) & -above_inline);
            d[0] = static_cast<uint8_t>((high << 4) | type);
            return 1 + code;
        }
        if (n <= 4294967294ULL) {
            d[0] = sized_control(type, FOUR_BYTE_SIZE);
            return 5;
        }
        d[0] = sized_control(type, EIGHT_BYTE_SIZE);
        return 9;
    }
    // The record of an int in the signed 64-bit range at d (room for 9 bytes): UINT
    // for v >= 0, else INT64, whose eight bytes are v's as put_size() stores them. A
    // mix of small and negative ints takes no branch.
    [[gnu::always_inline]] static size_t put_int(uint8_t* d, int64_t v) {
        if (v > 65534) return put_size(d, UINT, static_cast<uint64_t>(v));
        store_le64(d + 1, static_cast<uint64_t>(v));
        // As in put_size, with a negative v in the inline class until it is made INT64.
        const unsigned above_inline = v > MAX_INLINE_SIZE;
        const unsigned code = above_inline + static_cast<unsigned>(v > 254);
        const unsigned sized = ONE_BYTE_SIZE - 1 + code;
        const unsigned low = static_cast<unsigned>(v);
        const unsigned high = low ^ ((low ^ sized) & -above_inline);
        const unsigned control = ((high << 4) | UINT) & 0xFF;
        const unsigned negative = -static_cast<unsigned>(v < 0);
        d[0] = static_cast<uint8_t>(control ^ ((control ^ create_fixed_size(INT64).raw) & negative));
        return 1 + (code | (negative & 8));
    }
    // Copies the first and the last W bytes of n (W <= n <= 2W) from s to d: together
    // they cover all n, overlapping in the middle.
    template <size_t W>
    [[gnu::always_inline]] static void copy_ends(uint8_t* d, const uint8_t* s, size_t n) {
        uint8_t a[W], b[W];
        std::memcpy(a, s, W);
        std::memcpy(b, s + n - W, W);
        std::memcpy(d, a, W);
        std::memcpy(d + n - W, b, W);
    }
    // Copies n bytes (n <= SHORT_COPY) to d without a call: two overlapping moves of
    // the largest power of two not above n.
    static constexpr size_t SHORT_COPY = 32;
    [[gnu::always_inline]] static void copy_short(uint8_t* d, const uint8_t* s, size_t n) {
        if (n >= 16) {
            copy_ends<16>(d, s, n);
        } else if (n >= 8) {
            copy_ends<8>(d, s, n);
        } else if (n >= 4) {
            copy_ends<4>(d, s, n);
        } else if (n) {
            const uint8_t a = s[0], b = s[n / 2], c = s[n - 1];
            d[0] = a;
            d[n / 2] = b;
            d[n - 1] = c;
        }
    }
    // copy_short() for a payload that follows an object header of at least 16 bytes
    // (bytes and compact ASCII str), so that the 16 bytes ending where it ends can be
    // read: up to 16 bytes are copied without a branch on n, by shifting those 16
    // bytes down past the ones before the payload. Sizes of a mix of values are as
    // unpredictable as their types.
    [[gnu::always_inline]] static void copy_short_after_header(uint8_t* d, const uint8_t* s,
                                                               size_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__SIZEOF_INT128__)
        if (n <= 16) {
            uint64_t lo, hi;
            std::memcpy(&lo, s + n - 16, 8);
            std::memcpy(&hi, s + n - 8, 8);
            unsigned __int128 window = (static_cast<unsigned __int128>(hi) << 64) | lo;
            window >>= 8 * ((16 - n) & 15);  // for n == 0 nothing stored counts
            lo = static_cast<uint64_t>(window);
            hi = static_cast<uint64_t>(window >> 64);
            std::memcpy(d, &lo, 8);
            std::memcpy(d + 8, &hi, 8);
            return;
        }
#endif
        copy_short(d, s, n);
    }
    // A sized header followed by n payload bytes: short payloads go into the stage
    // with the header in one step.
    [[gnu::always_inline]] void write_sized_payload(SizedTypes type, const uint8_t* data,
                                                    size_t n) {
        if (n <= SHORT_COPY) {
            uint8_t* d = stage_room(9 + SHORT_COPY);
            const size_t head = put_size(d, type, n);
            copy_short(d + head, data, n);
            staged += head + n;
            return;
        }
        write_size(type, n);
        emit_bytes(data, static_cast<long>(n));
    }

    void write_size(SizedTypes type, uint64_t n) { staged += put_size(stage_room(9), type, n); }
    void write_unsigned_number(SizedTypes type, uint64_t n) { write_size(type, n); }
    void write_binding_lookup(uint64_t handle) { write_unsigned_number(BINDING, handle); }
    void write_intern_lookup(int index) {
        write_unsigned_number(INTERN, static_cast<uint64_t>(index));
    }
    void write_sized_int(int64_t v) { staged += put_int(stage_room(9), v); }
    [[gnu::noinline]] bool write_long(PyObject* obj);
    // The STR record of str; false (nothing written, no error) when str has no UTF-8
    // form.
    bool write_str_value(PyObject* str);
    // The string table's part: STR_REF for an interned string written before.
    [[gnu::noinline]] bool write_string(PyObject* str);
    void write_bytes_header(PyObject* bytes);
    void write_bytes_data(PyObject* bytes);
    void write_bytes_value(PyObject* bytes);
    void write_pickled_value(PyObject* bytes);
    bool write_fallback(PyObject* obj);
    PyObject* maybe_intern_payload(PyObject* obj);
    void remember_intern(uint64_t key, int index, PyObject* keyed,
                         PyObject* definition = nullptr);

    // Called before the first record of an operation (writer attached, nothing
    // staged): begins a new stream when one is due.
    void begin_records() {
        if (stream_start_due || stream_generation != fork_generation()) [[unlikely]]
            open_stream();
    }
    [[gnu::noinline]] void open_stream();

    // Encodes one value with its elements; false: failed with a Python error set.
    [[gnu::noinline]] bool write(PyObject* obj);
    // write() for a value whose kind (its type's flags, see persister.cpp) has been
    // found, at the stage position pos of the caller's loop; inlined into the element
    // loops. Hold: the value sits in a container that a callback may change, so a
    // value whose writing may run one is held meanwhile.
    template <bool Hold, bool Inline>
    bool write_kind(unsigned long kind, PyObject* obj, size_t& pos);
    // A tuple or list met in a walk, at the walk's position pos: a short one of plain
    // scalars in one pass, the rest by the general walk. write_sequence_level() is a
    // call, one frame per level of nesting; write_sequence() inlines the one pass into
    // the walk of a long top-level value (see persister.cpp).
    template <bool IsList>
    [[gnu::always_inline]] bool write_sequence(PyObject* seq, size_t& pos);
    template <bool IsList>
    [[gnu::noinline]] bool write_sequence_level(PyObject* seq, size_t& pos);
    template <bool IsList>
    [[gnu::always_inline]] bool one_pass_sequence(PyObject* seq, size_t& pos, Py_ssize_t& i);
    template <bool IsList, bool Inline>
    [[gnu::noinline]] bool write_sequence_rest(PyObject* seq, size_t& pos, Py_ssize_t from);
    // The record of a scalar that runs no callback at d (room for 9 + SHORT_COPY
    // bytes) and its length; 0 (nothing counted) for any other value.
    [[gnu::always_inline]] size_t put_plain_scalar(uint8_t* d, PyObject* obj);
    // The containers' walks; each inlines write_kind() for its elements.
    [[gnu::noinline]] bool write_list(PyObject* list);
    [[gnu::noinline]] bool write_tuple(PyObject* tuple);
    // The walks after the header, from element start on; Inline: the walk of the
    // top-level value, which inlines the one pass of its short elements.
    template <bool Inline>
    [[gnu::always_inline]] bool write_list_items(PyObject* list, Py_ssize_t start);
    template <bool Inline>
    [[gnu::always_inline]] bool write_tuple_items(PyObject* tuple, Py_ssize_t start);
    [[gnu::noinline]] bool write_dict(PyObject* dict);
    // A dict met in a walk, as write_sequence() and write_sequence_level() do a tuple
    // or list.
    [[gnu::always_inline]] bool write_mapping(PyObject* dict, size_t& pos);
    [[gnu::noinline]] bool write_mapping_level(PyObject* dict, size_t& pos);
    [[gnu::always_inline]] bool one_pass_mapping(PyObject* dict, size_t& pos, Py_ssize_t& i,
                                                 Py_ssize_t& entry);
    template <bool Inline>
    [[gnu::noinline]] bool write_mapping_rest(PyObject* dict, size_t& pos, Py_ssize_t written,
                                              Py_ssize_t iter);
    // write_dict() after the header, from the entry at iterator position iter on,
    // entries written so far.
    template <bool Inline>
    [[gnu::always_inline]] bool write_dict_items(PyObject* dict, Py_ssize_t written,
                                                 Py_ssize_t iter);
    [[gnu::noinline]] bool write_other(PyObject* obj);
    bool emit_handle_ref(uint64_t handle);
    void settle_journals(size_t undo_mark, size_t strings_mark);
    bool define_again(uint64_t key, int& index);
    void forget_stream_tables();
    [[gnu::noinline]] bool write_str_value_slow(PyObject* str);
    [[gnu::noinline]] bool write_interned_string(PyObject* str);
    [[gnu::noinline]] bool write_new_interned_string(PyObject* str);
    [[gnu::noinline]] bool write_unencodable(PyObject* str);
    // After a callback ran during a container's walk (callbacks != seen): whether the
    // walk may go on; false with the Python error set.
    [[gnu::noinline]] bool callbacks_left_intact(uint64_t& seen, bool size_changed,
                                                 const char* what);
    bool write_memoryview(PyObject* view);
    bool write_interned_object(PyObject* obj);
    bool writer_still_attached();
};

// A value of a run: its records stay staged and its journal entries are kept for
// end_run(); the buffer gets room for the stage now, while running out of memory is
// still this value's failure, so that end_run() cannot fail.
bool Persister::write_object_in_run(PyObject* obj, size_t& pending) {
    if (callbacks != run_facts_at) [[unlikely]]
        take_run_facts();
    run_mark.buffered = fw->buffered();
    run_mark.staged = staged;
    run_mark.string_counter = interned_counter;
    stack_base = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uint64_t seen = callbacks;
    bool ok;
    try {
        // The writer is checked once more when a callback ran.
        ok = write(obj) && (callbacks == seen || writer_still_attached());
        if (ok) [[likely]] {
            const size_t buffered = fw->buffered();
            if (staged > fw->capacity() - buffered) [[unlikely]]
                fw->reserve_more(staged);
            pending = buffered + staged;
        }
    } catch (...) {
        withdraw(run_mark);
        throw;
    }
    if (!ok) [[unlikely]]
        withdraw(run_mark);
    return ok;
}

// Whether a Persister starting on this writer may follow an earlier stream that a
// reader has already seen: bytes buffered or written before, a regular file that
// holds bytes, a named pipe or a socket.
bool Persister_output_may_hold_stream(FramedWriter* fw);

// Python errors for a Persister that cannot run an operation (interpreter lock held).
void Persister_set_in_use_error();
void Persister_set_uninitialised_error();

// Marks a Persister as in use for one operation, and claims its FramedWriter for it;
// a second caller finds either taken.
class PersisterUse {
public:
    explicit PersisterUse(Persister* p)
        : p_(p),
          ok_(!p->in_use.exchange(true, std::memory_order_acquire)),
          writer_(ok_ ? p->framed_writer_obj : nullptr) {}
    ~PersisterUse() {
        if (ok_) p_->in_use.store(false, std::memory_order_release);
    }
    PersisterUse(const PersisterUse&) = delete;
    PersisterUse& operator=(const PersisterUse&) = delete;
    bool ok() const { return ok_ && writer_.ok(); }
    // Why ok() is false, as a Python error (interpreter lock held).
    void set_error() const {
        if (!ok_)
            Persister_set_in_use_error();
        else
            writer_.set_error();
    }

private:
    Persister* p_;
    bool ok_;
    WriterUse writer_;
};

// The queue's writer thread drives a Persister target through these, without going
// through Python: each claims the Persister for the operation. No exception
// conversion: a thrown failure propagates. A failed write_object or intern leaves
// nothing of that value on the tape.
bool Persister_write_object(Persister* p, PyObject* obj);              // lock held by caller
bool Persister_intern_handle(Persister* p, PyObject* obj, uint64_t handle);  // lock held
bool Persister_write_binding_lookup(Persister* p, uint64_t handle);    // no lock needed
bool Persister_start_collection(Persister* p, PyObject* type, uint64_t len);  // no lock needed
bool Persister_write_heartbeat(Persister* p);                          // takes the lock
// Writes a DROPPED marker whose payload says what was lost (lock held by the caller).
bool Persister_write_dropped(Persister* p, PyObject* payload);

}  // namespace tarnwick_stream
