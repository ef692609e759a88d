#include "tape_decoder.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <ctime>
#include <memory>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding.h"
#include "gilguard.h"
#include "os_error.h"
#include "stream.h"

namespace tarnwick_stream {

namespace {

// The byte-level helpers of the decode loop, inlined wherever they are used.
#define TARNWICK_HOT inline __attribute__((always_inline))

// Strings shorter than this decode from the per-thread scratch buffer.
constexpr size_t kScratchSize = 1024;
thread_local char scratch[kScratchSize];

// Payloads up to this size are allocated at once; larger ones grow as their bytes
// arrive, so a size field announcing more than the tape holds costs no more memory
// than the bytes present.
constexpr size_t kEagerPayload = size_t{1} << 20;
// Containers preallocate at most this many slots at any nesting level (every level
// of a nested tape may announce a huge count); beyond it see slots_for.
constexpr uint64_t kPreallocItems = 1024;
constexpr uint64_t kPresizeDict = 64;

template <Flavor F>
constexpr const char* closed_message() {
    return F == Flavor::TAPE_READER ? "TapeReader is closed" : "ObjectStreamReader is closed";
}

template <Flavor F>
constexpr const char* reader_name() {
    return F == Flavor::TAPE_READER ? "TapeReader" : "ObjectStream";
}

PyObject* check(PyObject* obj) {
    if (!obj) throw PythonError{};
    return obj;
}

[[noreturn]] void fail(PyObject* type, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

[[noreturn]] void fail(PyObject* type, const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    PyErr_SetString(type, text);
    throw PythonError{};
}

size_t checked_size(uint64_t value, const char* label) {
    if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
        if (value > SIZE_MAX)
            fail(PyExc_OverflowError, "%s too large for this platform: %llu", label,
                  static_cast<unsigned long long>(value));
    }
    return static_cast<size_t>(value);
}

int32_t checked_index(uint64_t value, const char* label) {
    if (value > static_cast<uint64_t>(INT32_MAX))
        fail(PyExc_OverflowError, "%s too large for this platform: %llu", label,
              static_cast<unsigned long long>(value));
    return static_cast<int32_t>(value);
}

PyObject* binding_lookup(uint64_t handle) { return check(Binding_New(handle)); }

// Whether the collector may have to follow obj, by the interpreter's own rule for
// tuples: a tuple that is untracked stays so; any other collected type may be
// tracked later.
TARNWICK_HOT bool may_be_tracked(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_IS_GC(type)) return false;
    if (type == &PyTuple_Type) return PyObject_GC_IsTracked(obj);
    return !type->tp_is_gc || type->tp_is_gc(obj);
}

// The interpreter's cached ints 0 to 256, looked up once. They are immortal, so the
// table holds them without counting references, and a read returns them without
// touching their counts (as the interpreter's own int constructor does). Until the
// lookup has succeeded, small_int_count is 0 and every int takes the constructor.
constexpr uint64_t kSmallInts = 257;
PyObject* small_ints[kSmallInts];
uint64_t small_int_count = 0;

void look_up_small_ints() {
    if (small_int_count) return;
    for (uint64_t i = 0; i < kSmallInts; ++i) {
        PyObject* v = PyLong_FromLong(static_cast<long>(i));
        if (!v || !is_immortal(v)) {  // not the cached objects: keep calling the constructor
            Py_XDECREF(v);
            PyErr_Clear();
            return;
        }
        small_ints[i] = v;
    }
    small_int_count = kSmallInts;
}

TARNWICK_HOT PyObject* uint_value(uint64_t v) {
    if (v < small_int_count) return small_ints[v];
    return check(PyLong_FromUnsignedLongLong(v));
}

// Records nested on this thread right now, across every decode in progress on it (a
// callable may read another tape while its own read waits).
thread_local int decode_depth = 0;

// Readers read what the writer writes: MAX_NESTING levels within a value, and one
// more for a definition or marker around it.
constexpr int kReadNesting = MAX_NESTING + 1;

// Bounds the nesting of records, so a deeply nested tape raises RecursionError
// instead of overflowing the native stack. The bound is the writer's, whatever the
// interpreter's recursion limit or the depth of the calling code.
struct RecursionGuard {
    explicit RecursionGuard(int* depth) : depth_(depth) {
        if (*depth_ >= kReadNesting) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while decoding a tape");
            throw PythonError{};
        }
        ++*depth_;
    }
    ~RecursionGuard() { --*depth_; }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

private:
    int* depth_;
};

// Sleeps ms milliseconds without the interpreter lock, resuming after signals for
// the time that remains.
void sleep_ms(int32_t ms) {
    if (ms <= 0) return;
    tarnwick::GILReleaseGuard unlocked;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Bytes waiting in a pipe.
size_t pipe_bytes(int fd) {
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) < 0 || pending < 0) return 0;
    return static_cast<size_t>(pending);
}

// Waits without the interpreter lock until fd is readable or hung up. A signal
// runs the Python handlers, whose exception ends the read.
void wait_readable(int fd) {
    for (;;) {
        int r;
        int err;
        {
            tarnwick::GILReleaseGuard unlocked;
            pollfd p{fd, POLLIN, 0};
            r = ::poll(&p, 1, -1);
            err = errno;
        }
        if (r >= 0 || err != EINTR) return;
        if (PyErr_CheckSignals() < 0) throw PythonError{};
    }
}

TARNWICK_HOT uint64_t load_word(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

TARNWICK_HOT void store_word(char* p, uint64_t word) { std::memcpy(p, &word, 8); }

// Strict UTF-8 decoding, with ASCII text (the common case) copied straight into a
// new compact string.
TARNWICK_HOT PyObject* decode_utf8(const char* text, size_t n) {
    uint64_t high = 0;
    if (n >= 8) {
        // Whole words, the last one overlapping the one before: no loop over single bytes.
        for (size_t i = 0; i + 8 < n; i += 8) high |= load_word(text + i);
        high |= load_word(text + n - 8);
    } else {
        for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(text[i]);
    }
    if ((high & 0x8080808080808080ull) == 0 && n > 1) {
        PyObject* s = check(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
        // A compact ASCII string's characters follow its header.
        char* data = reinterpret_cast<char*>(reinterpret_cast<PyASCIIObject*>(s) + 1);
        if (n >= 8 && n <= 32) {
            // Word copies, the last overlapping, instead of a call for a few bytes.
            for (size_t i = 0; i + 8 < n; i += 8) store_word(data + i, load_word(text + i));
            store_word(data + n - 8, load_word(text + n - 8));
        } else {
            std::memcpy(data, text, n);
        }
        return s;
    }
    return check(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "strict"));
}

// A malloc'd buffer that grows and is freed on every path.
struct HeapBuffer {
    char* data = nullptr;
    ~HeapBuffer() { std::free(data); }
    char* grow(size_t size) {
        char* p = static_cast<char*>(std::realloc(data, size));
        if (!p) fail(PyExc_MemoryError, "Error allocating: %zu bytes", size);
        data = p;
        return p;
    }
};

// A W-byte little-endian number, whatever the host's byte order.
template <size_t W>
TARNWICK_HOT uint64_t load_le(const void* p) {
    if constexpr (W == 1) {
        return *static_cast<const unsigned char*>(p);
    } else if constexpr (W == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return le16toh(v);
    } else if constexpr (W == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return le32toh(v);
    } else {
        static_assert(W == 8);
        uint64_t v;
        std::memcpy(&v, p, 8);
        return le64toh(v);
    }
}

}  // namespace

void DecoderTables::clear() {
    size_t n = 0;
    PyObject** strings = interned_strings.release(n);
    tsl::robin_map<int32_t, PyObject*> old;
    old.swap(interns);
    // Released after the tables are empty: a finaliser that runs here sees
    // consistent tables.
    for (size_t i = 0; i < n; ++i) Py_DECREF(strings[i]);
    std::free(strings);
    for (auto& kv : old) Py_DECREF(kv.second);
}

// The thread's nesting count, looked up at the first record that nests: a read of
// a plain scalar, the most frequent, needs no thread-local lookup.
template <Flavor F>
int* TapeDecoder<F>::depth() {
    if (!depth_) depth_ = &decode_depth;
    return depth_;
}

// --- Byte input ---

template <Flavor F>
TapeFile* TapeDecoder<F>::stream() {
    if (!f_.file) throw ReadError(closed_message<F>());
    return f_.file;
}

template <Flavor F>
void TapeDecoder<F>::throw_short(size_t missing) {
    throw ReadError("Could not read: " + std::to_string(missing) +
                    " bytes from tracefile with timeout: " + std::to_string(f_.read_timeout) +
                    " milliseconds");
}

// Reads up to n bytes; fewer only at end of file or on an error. The buffer's bytes
// come first. A regular file never blocks. A pipe would, so the interpreter lock is given up
// while the pipe has nothing to read, and then only the bytes already there are
// read: other threads (a writer in this process among them) run while the reader
// waits. The file is looked up again after every wait, because close or reopen may
// have run while the lock was released.
template <Flavor F>
size_t TapeDecoder<F>::fill(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        TapeFile* file = stream();
        if (size_t have = file->buffered()) {
            size_t k = std::min(have, n - got);
            std::memcpy(buf + got, file->pos, k);
            file->pos += k;
            got += k;
            continue;
        }
        if (file->is_pipe && pipe_bytes(file->fd) == 0) {
            wait_readable(file->fd);
            // With nothing to read after the wait, every writer has gone: the read
            // below then returns end of file at once.
            file = stream();
        }
        // A request that would fill the buffer anyway goes straight to buf.
        bool direct = n - got >= TapeFile::kCapacity;
        char* dst = direct ? buf + got : file->data;
        ssize_t r = ::read(file->fd, dst, direct ? n - got : TapeFile::kCapacity);
        if (r < 0 && errno == EINTR) {
            // The handlers run; one that raises ends the read. The file is looked
            // up again, since a handler may have closed it.
            if (PyErr_CheckSignals() < 0) throw PythonError{};
            continue;
        }
        // End of file, or an error that the retry after the wait reports as the
        // bytes still missing.
        if (r <= 0) break;
        if (direct) {
            got += static_cast<size_t>(r);
        } else {
            file->pos = file->data;
            file->end = file->data + r;
        }
    }
    return got;
}

// The single retry of a short read: wait, then read the missing bytes once more.
template <Flavor F>
size_t TapeDecoder<F>::retry_after_wait(char* buf, size_t n) {
    sleep_ms(f_.read_timeout);
    return fill(buf, n);
}

// Bytes already in the buffer are taken in place, without a copy or a call.
template <Flavor F>
TARNWICK_HOT const char* TapeDecoder<F>::take(size_t n) {
    TapeFile* file = f_.file;
    if (!file || !file->holds(n)) return nullptr;
    const char* p = file->pos;
    file->pos += n;
    f_.bytes_read += n;
    return p;
}

template <Flavor F>
inline void TapeDecoder<F>::read_exact(char* buf, size_t n) {
    if (const char* p = take(n)) {
        std::memcpy(buf, p, n);
        return;
    }
    read_exact_slow(buf, n);
}

template <Flavor F>
void TapeDecoder<F>::read_exact_slow(char* buf, size_t n) {
    size_t got = fill(buf, n);
    if (got < n) got += retry_after_wait(buf + got, n - got);
    if (got < n) throw_short(n - got);
    f_.bytes_read += n;
}

// Reads n bytes into a buffer that grow(capacity) provides, growing it as bytes
// arrive. One wait and retry for the whole payload, as for read_exact.
template <Flavor F>
template <class Grow>
char* TapeDecoder<F>::read_growing(size_t n, Grow&& grow) {
    if (n <= kEagerPayload) {
        char* p = grow(n);
        read_exact(p, n);
        return p;
    }
    char* p = nullptr;
    size_t have = 0, capacity = 0;
    bool waited = false;
    while (have < n) {
        if (have == capacity) {
            capacity = capacity == 0 ? kEagerPayload : (capacity > n / 2 ? n : capacity * 2);
            p = grow(capacity);
        }
        size_t want = capacity - have;
        size_t got = fill(p + have, want);
        have += got;
        if (got < want) {
            if (waited) throw_short(n - have);
            waited = true;
            sleep_ms(f_.read_timeout);
        }
    }
    f_.bytes_read += n;
    return p;
}

template <Flavor F>
TARNWICK_HOT Control TapeDecoder<F>::read_control() {
    if (const char* p = take(1)) return Control(static_cast<uint8_t>(*p));
    unsigned char byte;
    read_exact_slow(reinterpret_cast<char*>(&byte), 1);
    return Control(byte);
}

template <Flavor F>
template <size_t W>
TARNWICK_HOT uint64_t TapeDecoder<F>::read_le() {
    unsigned char b[W];
    if (const char* p = take(W))
        std::memcpy(b, p, W);
    else
        read_exact_slow(reinterpret_cast<char*>(b), W);
    return load_le<W>(b);
}

// A size in the record's 1, 2, 4 or 8 following bytes is read without a branch on
// its width whenever the stream's buffer holds 8 bytes: the width then varies from
// record to record at no cost.
template <Flavor F>
TARNWICK_HOT uint64_t TapeDecoder<F>::read_unsigned_number(Control control) {
    uint8_t nibble = control.high();
    if (nibble <= MAX_INLINE_SIZE) return nibble;  // the size itself
    size_t width = size_t{1} << (nibble - ONE_BYTE_SIZE);
    unsigned shift = static_cast<unsigned>(64 - 8 * width);
    TapeFile* file = f_.file;
    if (file && file->holds(8)) [[likely]] {
        uint64_t v = load_le<8>(file->pos);
        file->pos += width;
        f_.bytes_read += width;
        return (v << shift) >> shift;
    }
    unsigned char b[8] = {};
    read_exact_slow(reinterpret_cast<char*>(b), width);
    return (load_le<8>(b) << shift) >> shift;
}

// --- Values ---

template <Flavor F>
PyObject* TapeDecoder<F>::call_marker(PyObject* callable, PyObject* payload) {
    PyObjectPtr keep = PyObjectPtr::from_borrowed(callable);
    return check(PyObject_CallOneArg(keep.get(), payload));
}

template <Flavor F>
void TapeDecoder<F>::store_intern(PyObject* payload) {
    auto& interns = tables_->interns;
    // Indices are signed 32-bit; a table that has used them all takes no more.
    int32_t key = -1;
    if constexpr (F == Flavor::TAPE_READER) {
        key = f_.intern_counter;
    } else {
        if (interns.size() <= static_cast<size_t>(INT32_MAX))
            key = static_cast<int32_t>(interns.size());
    }
    if (key < 0) fail(PyExc_OverflowError, "intern table is full");
    auto [it, inserted] = interns.try_emplace(key, payload);
    Py_INCREF(payload);
    if (!inserted) {
        PyObject* old = it->second;
        it.value() = payload;
        Py_DECREF(old);
    }
    if constexpr (F == Flavor::TAPE_READER)
        f_.intern_counter = key == INT32_MAX ? -1 : key + 1;
}

// The records after a stream-start record number their strings and interns from zero:
// the entries of the stream before it are dropped.
template <Flavor F>
void TapeDecoder<F>::start_new_stream() {
    tables_->clear();
    f_.intern_counter = 0;
}

namespace {

// How a record whose control byte the buffer holds is laid out, by control byte: the
// size (or INT64 value) is (the 8 bytes after the control & mask) | size, and the
// control and that field take used bytes. used is 0 for the fixed-size records other
// than INT64, which read() handles.
struct RecordShape {
    uint64_t mask;
    uint32_t used;
    uint32_t size;
};

constexpr RecordShape record_shape(uint8_t control) {
    Control c(control);
    if (c.is_fixed())
        return c.high() == INT64 ? RecordShape{~uint64_t{0}, 9, 0} : RecordShape{0, 0, 0};
    if (c.high() <= MAX_INLINE_SIZE) return RecordShape{0, 1, c.high()};
    uint32_t width = uint32_t{1} << (c.high() - ONE_BYTE_SIZE);
    uint64_t mask = width == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1;
    return RecordShape{mask, 1 + width, 0};
}

struct RecordShapes {
    RecordShape by_control[256];
    constexpr RecordShapes() : by_control() {
        for (int i = 0; i < 256; ++i) by_control[i] = record_shape(static_cast<uint8_t>(i));
    }
};

constexpr RecordShapes kRecordShapes;

// The control byte at the buffer's position and the size field (or INT64 value) after
// it, when the buffer holds the 9 bytes they may take; nothing is consumed. used is 0
// for the fixed-size records other than INT64.
struct RecordHead {
    Control control;
    uint32_t used;
    uint64_t size;
};

[[gnu::always_inline]] inline bool peek_record_head(const TapeFile* file, RecordHead& head) {
    if (!file || !file->holds(9)) [[unlikely]] return false;
    const char* p = file->pos;
    head.control = Control(static_cast<uint8_t>(*p));
    const RecordShape& shape = kRecordShapes.by_control[head.control.raw];
    head.used = shape.used;
    head.size = (load_le<8>(p + 1) & shape.mask) | shape.size;
    return true;
}

// Consumes n bytes of the buffer, which holds them.
[[gnu::always_inline]] inline void consume_buffered(DecoderFields& f, size_t n) {
    f.file->pos += n;
    f.bytes_read += n;
}

// Enters a newly read string in the string table, which holds it; a new reference for
// the caller.
[[gnu::always_inline]] inline PyObject* enter_string(DecodedStrings& strings, PyObject* s) {
    if (!strings.push_back(s)) {
        Py_DECREF(s);
        PyErr_NoMemory();
        throw PythonError{};
    }
    return Py_NewRef(s);
}

}  // namespace

// A sized record or an INT64 decoded from the buffer, when it holds the 9 bytes
// that their control byte and size field or number may take; null otherwise, and
// then nothing is consumed. The size comes from a table by control byte, without a
// branch on its width. The most frequent records, small numbers and references to
// strings, skip the dispatch on the record's type.
template <Flavor F>
TARNWICK_HOT PyObject* TapeDecoder<F>::read_buffered() {
    RecordHead head;
    if (!peek_record_head(f_.file, head) || head.used == 0) [[unlikely]] return nullptr;
    consume_buffered(f_, head.used);
    const Control c = head.control;
    const uint64_t size = head.size;
    if (c.low() == UINT) return uint_value(size);
    if (c.low() == STR_REF) return string_lookup(size);
    if (c.is_fixed()) return check(PyLong_FromLongLong(static_cast<int64_t>(size)));
    return sized_value(c, size);
}

namespace {

// A string or bytes record whose control and size field (used bytes) lie at the
// buffer's position, decoded when the buffer holds its payload too; null otherwise,
// with nothing consumed.
[[gnu::noinline]] PyObject* read_plain_payload(DecoderFields& f, Control c, size_t used,
                                               uint64_t size) {
    if (size >= kScratchSize || !f.file->holds(used + size)) return nullptr;
    const char* payload = f.file->pos + used;
    consume_buffered(f, used + size);
    if (c.low() == BYTES)
        return check(PyBytes_FromStringAndSize(payload, static_cast<Py_ssize_t>(size)));
    return enter_string(f.tables->interned_strings, decode_utf8(payload, size));
}

}  // namespace

template <Flavor F>
PyObject* TapeDecoder<F>::read_plain(DecoderFields& f) {
    RecordHead head;
    if (!peek_record_head(f.file, head)) [[unlikely]] return nullptr;
    const Control c = head.control;
    const uint64_t size = head.size;
    const uint8_t type = c.low();
    if (type == UINT) {
        consume_buffered(f, head.used);
        return uint_value(size);
    }
    if (type == STR_REF) {
        DecodedStrings& strings = f.tables->interned_strings;
        if (size >= strings.size()) return nullptr;  // read() reports it
        consume_buffered(f, head.used);
        return Py_NewRef(strings[size]);
    }
    if (c == create_fixed_size(INT64)) {
        consume_buffered(f, head.used);
        return check(PyLong_FromLongLong(static_cast<int64_t>(size)));
    }
    if (type == STR || type == BYTES) return read_plain_payload(f, c, head.used, size);
    return nullptr;
}

// One element of a container: inlined into the container loops.
template <Flavor F>
TARNWICK_HOT PyObject* TapeDecoder<F>::read_element() {
    if (PyObject* value = read_buffered()) [[likely]] return value;
    return read();
}

// Nesting deepens only through containers, marker payloads and SERIALIZE_ERROR
// records, so those take the recursion budget (RecursionGuard) and plain scalars
// do not. Marker records are fixed-size, so a sized record skips their tests.
template <Flavor F>
PyObject* TapeDecoder<F>::read() {
    for (;;) {
        if (PyObject* value = read_buffered()) [[likely]] return value;
        Control c = read_control();
        if (!c.is_fixed()) return read_sized(c);
        // The fixed-size values first; the marker records after them.
        if (c.high() == INT64) return check(PyLong_FromLongLong(static_cast<int64_t>(read_le<8>())));
        if (c.high() == NONE) return Py_NewRef(Py_None);
        if (c == Intern) {
            if (f_.verbose)
                std::fprintf(stderr, "Vostrel - %s[%lu, %zu] - Inline INTERN\n",
                             reader_name<F>(), static_cast<unsigned long>(f_.messages_read),
                             static_cast<size_t>(f_.bytes_read - 1));  // the record's start
            RecursionGuard guard(depth());
            PyObjectPtr payload(read());
            store_intern(payload.get());
            ++f_.messages_read;
            continue;
        }
        if (c == StreamStart) {
            start_new_stream();
            continue;
        }
        if constexpr (F == Flavor::TAPE_READER) {
            if (c == Dropped || c == Heartbeat) {
                RecursionGuard guard(depth());
                PyObjectPtr payload(read());
                ++f_.messages_read;
                PyObject* callable = c == Dropped ? f_.create_dropped : f_.create_heartbeat;
                if (callable) return call_marker(callable, payload.get());
                continue;
            }
        }
        return read_fixedsize(c.high());
    }
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_value() {
    if (PyObject* value = read_buffered()) [[likely]] return value;
    return read();
}

template <Flavor F>
PyObject* TapeDecoder<F>::read(Control control) {
    if (control.is_fixed()) return read_fixedsize(control.high());
    return read_sized(control);
}

// The value of a sized record of type T whose size has been read.
template <Flavor F>
template <uint8_t T>
inline PyObject* TapeDecoder<F>::sized_record(uint64_t size) {
    if constexpr (T == BYTES) return read_bytes(checked_size(size, "bytes size"));
    if constexpr (T == LIST) return read_list(checked_size(size, "list size"));
    if constexpr (T == DICT) return read_dict(checked_size(size, "dict size"));
    if constexpr (T == TUPLE) return read_tuple(checked_size(size, "tuple size"));
    if constexpr (T == STR)
        return enter_string(tables_->interned_strings, read_str(checked_size(size, "string size")));
    if constexpr (T == PICKLED) return read_pickled(checked_size(size, "pickled size"));
    if constexpr (T == UINT) return uint_value(size);
    if constexpr (T == BIGINT) return read_bigint(checked_size(size, "bigint size"));
    if constexpr (T == SET || T == FROZENSET) {
        if constexpr (F == Flavor::TAPE_READER)
            return read_set(checked_size(size, T == SET ? "set size" : "frozenset size"),
                            T == FROZENSET);
        fail(PyExc_RuntimeError, "unknown sized type: %i", static_cast<int>(T));
    }
    if constexpr (T == BINDING) return binding_lookup(size);
    if constexpr (T == INTERN) return intern_lookup(size);
    if constexpr (T == STR_REF) return string_lookup(size);
}

template <Flavor F>
TARNWICK_HOT PyObject* TapeDecoder<F>::read_sized(Control control) {
    return sized_value(control, read_unsigned_number(control));
}

template <Flavor F>
TARNWICK_HOT PyObject* TapeDecoder<F>::sized_value(Control control, uint64_t size) {
    switch (control.low()) {
        case BYTES: return sized_record<BYTES>(size);
        case LIST: return sized_record<LIST>(size);
        case DICT: return sized_record<DICT>(size);
        case TUPLE: return sized_record<TUPLE>(size);
        case STR: return sized_record<STR>(size);
        case PICKLED: return sized_record<PICKLED>(size);
        case UINT: return sized_record<UINT>(size);
        case BIGINT: return sized_record<BIGINT>(size);
        case SET: return sized_record<SET>(size);
        case FROZENSET: return sized_record<FROZENSET>(size);
        case BINDING: return sized_record<BINDING>(size);
        case INTERN: return sized_record<INTERN>(size);
        case STR_REF: return sized_record<STR_REF>(size);
        default: break;
    }
    fail(PyExc_RuntimeError, "unknown sized type: %i", static_cast<int>(control.low()));
}

template <Flavor F>
PyObject* TapeDecoder<F>::intern_lookup(uint64_t index) {
    int32_t key = checked_index(index, "intern index");
    auto it = tables_->interns.find(key);
    if (it == tables_->interns.end())
        fail(PyExc_RuntimeError, "unknown intern index: %d", static_cast<int>(key));
    return Py_NewRef(it->second);
}

template <Flavor F>
TARNWICK_HOT PyObject* TapeDecoder<F>::string_lookup(uint64_t index) {
    size_t i = checked_size(index, "string ref index");
    auto& strings = tables_->interned_strings;
    if (i >= strings.size()) fail(PyExc_RuntimeError, "unknown string intern index: %zu", i);
    return Py_NewRef(strings[i]);
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_fixedsize(uint8_t subtype) {
    switch (subtype) {
        case NONE: return Py_NewRef(Py_None);
        case FLOAT: {
            uint64_t bits = read_le<8>();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return check(PyFloat_FromDouble(d));
        }
        case INT64: return check(PyLong_FromLongLong(static_cast<int64_t>(read_le<8>())));
        case SERIALIZE_ERROR: {
            RecursionGuard guard(depth());
            return read();
        }
        case HEARTBEAT:
            if constexpr (F == Flavor::OBJECT_STREAM) {
                // A heartbeat where a value is expected stands for the callable's
                // no-argument result; its payload is read as the next value.
                if (f_.create_heartbeat) {
                    PyObjectPtr keep = PyObjectPtr::from_borrowed(f_.create_heartbeat);
                    return check(PyObject_CallNoArgs(keep.get()));
                }
                return Py_NewRef(Py_None);
            }
            break;
        default: break;
    }
    const char* name = FixedSizeTypes_Name(static_cast<FixedSizeTypes>(subtype));
    if (name)
        fail(PyExc_RuntimeError, "unhandled subtype: %s (0x%02X) for FixedSized at byte %zu, message %zu",
              name, static_cast<unsigned>(subtype), static_cast<size_t>(f_.bytes_read),
              static_cast<size_t>(f_.messages_read));
    fail(PyExc_RuntimeError, "Unknown subtype: %i (0x%02X) for FixedSized at byte %zu, message %zu",
          static_cast<int>(subtype), static_cast<unsigned>(subtype),
          static_cast<size_t>(f_.bytes_read), static_cast<size_t>(f_.messages_read));
}

// Slots to make up front for a list or tuple of n elements: up to kPreallocItems at
// any level, and more only out of a budget of the bytes the tape file still holds
// past this point (each element takes at least one byte), spent once per top-level
// value. A count larger than the tape can back costs no more than the tape's size.
template <Flavor F>
uint64_t TapeDecoder<F>::slots_for(uint64_t n) {
    if (n <= kPreallocItems) return n;
    if (!budget_known_) {
        budget_known_ = true;
        struct stat st;
        TapeFile* file = f_.file;
        if (file && !file->is_pipe && fstat(file->fd, &st) == 0) {
            off_t pos = file->tell();
            if (pos >= 0 && st.st_size > pos) budget_ = static_cast<uint64_t>(st.st_size - pos);
        }
    }
    uint64_t extra = std::min(n - kPreallocItems, budget_);
    budget_ -= extra;
    return kPreallocItems + extra;
}

// A list is created empty with room for its preallocated slots and grows by one
// element as each arrives, so it is a complete, consistent list at every moment:
// Python code that runs meanwhile (a callable, a finaliser) and finds it through
// the collector sees the elements read so far and nothing else. It is tracked from
// the start, ahead of its elements, the order in which the collector walks a young
// generation cheapest.
template <Flavor F>
PyObject* TapeDecoder<F>::read_list(uint64_t n) {
    if (n == 0) return check(PyList_New(0));
    RecursionGuard guard(depth());
    Py_ssize_t first = static_cast<Py_ssize_t>(slots_for(n));
    PyObjectPtr list(check(PyList_New(first)));
    auto* l = reinterpret_cast<PyListObject*>(list.get());
    Py_SET_SIZE(l, 0);
    for (uint64_t i = 0; i < n; ++i) {
        PyObject* item = read_element();
        // Looked up afresh for each element: Python code may have changed the list.
        Py_ssize_t size = Py_SIZE(l);
        if (size < l->allocated) {
            l->ob_item[size] = item;
            Py_SET_SIZE(l, size + 1);
        } else {
            PyObjectPtr owned(item);
            if (PyList_Append(list.get(), item) < 0) throw PythonError{};
        }
    }
    return list.release();
}

// A tuple is tracked from its creation, like a list, with None (immortal, so
// holding it counts no reference) in every slot that its element has not reached
// yet: Python code that runs meanwhile and finds it through the collector sees a
// complete tuple, never an empty slot.
template <Flavor F>
PyObject* TapeDecoder<F>::read_tuple(uint64_t n) {
    if (n == 0) return check(PyTuple_New(0));
    if (n > kPreallocItems) {
        PyObjectPtr list(read_list(n));
        return check(PyList_AsTuple(list.get()));
    }
    RecursionGuard guard(depth());
    Py_ssize_t len = static_cast<Py_ssize_t>(n);
    PyObjectPtr tuple(check(PyTuple_New(len)));
    PyObject** items = reinterpret_cast<PyTupleObject*>(tuple.get())->ob_item;
    for (Py_ssize_t i = 0; i < len; ++i) items[i] = Py_None;
    bool atomic = true;
    for (Py_ssize_t i = 0; i < len; ++i) {
        PyObject* item = read_element();
        items[i] = item;
        atomic = atomic && !may_be_tracked(item);
    }
    // A tuple of objects the collector never follows cannot be part of a cycle:
    // untracked now, as the collector would untrack it at its first pass.
    if (atomic) PyObject_GC_UnTrack(tuple.get());
    return tuple.release();
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_dict(uint64_t n) {
    Py_ssize_t presize = static_cast<Py_ssize_t>(n < kPresizeDict ? n : kPresizeDict);
    RecursionGuard guard(depth());
    PyObjectPtr dict(check(_PyDict_NewPresized(presize)));
    for (uint64_t i = 0; i < n; ++i) {
        PyObjectPtr key(read_element());
        PyObjectPtr value(read_element());
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw PythonError{};
    }
    return dict.release();
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_set(uint64_t n, bool frozen) {
    RecursionGuard guard(depth());
    PyObjectPtr set(check(PySet_New(nullptr)));
    for (uint64_t i = 0; i < n; ++i) {
        PyObjectPtr item(read_element());
        if (PySet_Add(set.get(), item.get()) < 0) throw PythonError{};
    }
    if (frozen) return check(PyFrozenSet_New(set.get()));
    return set.release();
}

template <Flavor F>
TARNWICK_HOT PyObject* TapeDecoder<F>::read_str(size_t n) {
    if (n < kScratchSize) {
        // Decoded where the bytes lie in the stream's buffer, or else from the
        // thread's scratch buffer: no allocation either way.
        const char* text = take(n);
        if (!text) {
            if (!scratch_) scratch_ = scratch;
            read_exact_slow(scratch_, n);
            scratch_[n] = '\0';
            text = scratch_;
        }
        return decode_utf8(text, n);
    }
    HeapBuffer heap;
    char* buf = read_growing(n, [&](size_t capacity) {
        return heap.grow(capacity == n ? n + 1 : capacity);
    });
    buf[n] = '\0';
    return check(PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(n), "strict"));
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_bytes(size_t n) {
    if (n == 0) return check(PyBytes_FromStringAndSize(nullptr, 0));
    if (const char* p = take(n)) return check(PyBytes_FromStringAndSize(p, static_cast<Py_ssize_t>(n)));
    PyObject* raw = nullptr;
    PyObjectPtr owner;
    read_growing(n, [&](size_t capacity) -> char* {
        if (!raw) {
            raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        } else {
            owner.release();
            if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(capacity)) < 0) raw = nullptr;
        }
        if (!raw) throw PythonError{};
        owner.reset(raw);
        return PyBytes_AS_STRING(raw);
    });
    return owner.release();
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_pickled(size_t n) {
    PyObjectPtr payload(read_bytes(n));
    if (!f_.create_pickled) throw ReadError("no deserialize callable");
    PyObjectPtr keep = PyObjectPtr::from_borrowed(f_.create_pickled);
    return check(PyObject_CallOneArg(keep.get(), payload.get()));
}

template <Flavor F>
PyObject* TapeDecoder<F>::read_bigint(size_t n) {
    if (n == 0) return check(PyLong_FromLong(0));
    HeapBuffer heap;
    char* buf = read_growing(n, [&](size_t capacity) { return heap.grow(capacity); });
    return check(_PyLong_FromByteArray(reinterpret_cast<unsigned char*>(buf), n,
                                       /*little_endian=*/0, /*is_signed=*/1));
}

// --- ObjectStream's top level ---

template <Flavor F>
Control TapeDecoder<F>::consume(uint64_t& start) {
    for (;;) {
        start = f_.bytes_read;
        Control c = read_control();
        if (c == StreamStart) {
            start_new_stream();
            continue;
        }
        if (c != Intern) return c;
        if (f_.verbose)
            std::fprintf(stderr, "Vostrel - ObjectStream[%lu, %lu] - Consumed INTERN\n",
                         static_cast<unsigned long>(f_.messages_read),
                         static_cast<unsigned long>(start));
        PyObjectPtr payload(read());
        store_intern(payload.get());
        ++f_.messages_read;
    }
}

// A run of markers without a callable is skipped in a loop, however long it is.
template <Flavor F>
PyObject* TapeDecoder<F>::next() {
    // A plain value that the buffer holds whole is no marker: decoded at once when
    // no trace line is due.
    if (!f_.verbose) {
        if (PyObject* value = read_buffered()) [[likely]] {
            ++f_.messages_read;
            return value;
        }
    }
    for (;;) {
        uint64_t start = 0;
        Control c = consume(start);
        if (c == Dropped || c == Heartbeat) {
            bool dropped = c == Dropped;
            PyObjectPtr payload(read());
            if (f_.verbose) {
                if (dropped)
                    std::fprintf(stderr, "Vostrel - ObjectStream[%lu, %lu] - Consumed DROPPED(%s)\n",
                                 static_cast<unsigned long>(f_.messages_read),
                                 static_cast<unsigned long>(start),
                                 trace_text(payload.get()).c_str());
                else
                    std::fprintf(stderr, "Vostrel - ObjectStream[%lu, %lu] - Consumed HEARTBEAT\n",
                                 static_cast<unsigned long>(f_.messages_read),
                                 static_cast<unsigned long>(start));
            }
            ++f_.messages_read;
            PyObject* callable = dropped ? f_.create_dropped : f_.create_heartbeat;
            if (callable) return call_marker(callable, payload.get());
            continue;
        }
        PyObjectPtr value(read(c));
        if (f_.verbose)
            std::fprintf(stderr, "Vostrel - ObjectStream[%lu, %lu] - Read: %s\n",
                         static_cast<unsigned long>(f_.messages_read),
                         static_cast<unsigned long>(start), trace_text(value.get()).c_str());
        ++f_.messages_read;
        return value.release();
    }
}

template class TapeDecoder<Flavor::TAPE_READER>;
template class TapeDecoder<Flavor::OBJECT_STREAM>;

// --- Lifecycle helpers ---

TapeFile::TapeFile(int descriptor) : fd(descriptor), pos(data), end(data) {
    struct stat st;
    is_pipe = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

TapeFile::~TapeFile() { ::close(fd); }

off_t TapeFile::tell() const {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? at : at - static_cast<off_t>(buffered());
}

bool TapeFile::seek(off_t offset) {
    pos = end = data;
    return ::lseek(fd, offset, SEEK_SET) >= 0;
}

TapeFile* open_tape(PyObject* path) {
    PyObjectPtr encoded(PyUnicode_EncodeFSDefault(path));
    if (!encoded) return nullptr;
    const char* name = PyBytes_AS_STRING(encoded.get());
    if (std::strlen(name) != static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
    }
    int fd;
    int err;
    for (;;) {
        {
            // Opening a named pipe waits for its writer, which may be another thread.
            tarnwick::GILReleaseGuard unlocked;
            fd = ::open(name, O_RDONLY | O_CLOEXEC);
            err = errno;
        }
        if (fd >= 0 || err != EINTR) break;
        // A signal ended the wait: its handlers run, and one that raises (Ctrl-C's)
        // ends the open, as Python's own open() does; otherwise wait again.
        if (PyErr_CheckSignals() < 0) return nullptr;
    }
    if (fd < 0) {
        PyObjectPtr message(PyUnicode_FromFormat(
            "Could not open file: %S, mode: %s for reader, error: %s", path, "rb",
            std::strerror(err)));
        set_os_error(err, message.get(), path);
        return nullptr;
    }
    TapeFile* file = new (std::nothrow) TapeFile(fd);
    if (!file) {
        ::close(fd);
        PyErr_NoMemory();
    }
    return file;
}

// Moves a freshly installed file to offset (0 or below: the start). A position past
// the end of the file reads as a short read; a seek the file refuses (a pipe, an
// offset past what the file system can address) closes it and raises OSError,
// rather than leaving it at byte 0. Returns -1 then.
static int seek_to(DecoderFields& f, long long offset) {
    if (offset <= 0) return 0;
    if (f.file->seek(static_cast<off_t>(offset))) return 0;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, f.path);
    close_decoder_file(f);
    return -1;
}

// Installs a freshly opened file; one that another thread opened meanwhile is closed.
static void install_file(DecoderFields& f, TapeFile* file) {
    close_decoder_file(f);
    f.file = file;
}

int init_decoder_fields(DecoderFields& f, PyObject* path, PyObject* deserialize,
                        int read_timeout, int verbose, PyObject* on_dropped,
                        PyObject* on_heartbeat, long long start_offset) {
    if (f.tables) {
        PyErr_SetString(PyExc_RuntimeError, "reader is already initialized");
        return -1;
    }
    try {
        f.tables = new DecoderTables();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    // Once here rather than per read: every decode runs on initialised fields.
    look_up_small_ints();
    f.create_pickled = Py_NewRef(deserialize);
    f.create_dropped = Py_XNewRef(on_dropped);
    f.create_heartbeat = Py_XNewRef(on_heartbeat);
    f.read_timeout = read_timeout;
    f.verbose = verbose != 0;
    f.path = Py_NewRef(path);
    TapeFile* file = open_tape(path);
    if (!file) return -1;
    install_file(f, file);
    return seek_to(f, start_offset);
}

void close_decoder_file(DecoderFields& f) {
    delete std::exchange(f.file, nullptr);
}

PyObject* decoder_file_offset(DecoderFields& f) {
    if (!f.file) {
        PyErr_SetString(PyExc_RuntimeError, "file is not open");
        return nullptr;
    }
    off_t pos = f.file->tell();
    if (pos < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, f.path);
    return PyLong_FromLongLong(static_cast<long long>(pos));
}

PyObject* decoder_reopen(DecoderFields& f, long long offset) {
    if (!f.path) {
        PyErr_SetString(PyExc_RuntimeError, "no path stored");
        return nullptr;
    }
    // The new file is opened before the old one is closed: the open gives up the
    // interpreter lock (a named pipe waits there for its writer), and a read on
    // another thread meanwhile goes on with the old file rather than finding the
    // reader closed. A failed open leaves the reader closed, as a close would.
    PyObjectPtr path = PyObjectPtr::from_borrowed(f.path);
    TapeFile* file = open_tape(path.get());
    if (!file) {
        close_decoder_file(f);
        return nullptr;
    }
    install_file(f, file);
    if (seek_to(f, offset) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* decoder_repr(PyObject* self, DecoderFields& f) {
    const char* name = Py_TYPE(self)->tp_name;
    PyObject* path = f.path ? f.path : Py_None;
    if (!f.file) return PyUnicode_FromFormat("<%s path=%R closed>", name, path);
    off_t pos = f.file->tell();
    if (pos < 0)  // a named pipe has no position
        return PyUnicode_FromFormat("<%s path=%R offset=None>", name, path);
    return PyUnicode_FromFormat("<%s path=%R offset=%lld>", name, path, static_cast<long long>(pos));
}

int traverse_decoder_fields(DecoderFields& f, visitproc visit, void* arg) {
    Py_VISIT(f.path);
    Py_VISIT(f.create_pickled);
    Py_VISIT(f.create_dropped);
    Py_VISIT(f.create_heartbeat);
    // The intern table's values too: a payload that a callable built may refer back
    // to the reader. Strings cannot take part in cycles and are skipped.
    if (f.tables)
        for (auto& kv : f.tables->interns) Py_VISIT(kv.second);
    return 0;
}

void clear_decoder_fields(DecoderFields& f) {
    if (f.tables) f.tables->clear();
    Py_CLEAR(f.path);
    Py_CLEAR(f.create_pickled);
    Py_CLEAR(f.create_dropped);
    Py_CLEAR(f.create_heartbeat);
}

void free_decoder_fields(DecoderFields& f) {
    close_decoder_file(f);
    clear_decoder_fields(f);
    delete std::exchange(f.tables, nullptr);
}

namespace {

// Text of a trace line, cut once it reaches its limit: whatever follows is skipped
// without being built, so a value that prints as gigabytes (a shared structure whose
// parts the tape refers to again and again) costs no more than its first bytes.
class BoundedText {
public:
    explicit BoundedText(size_t limit) : limit_(limit) { out_.reserve(limit + 3); }
    bool full() const { return full_; }
    // Bytes that fit before the cut.
    size_t room() const { return full_ ? 0 : limit_ - out_.size(); }
    void put(const char* s, size_t n) {
        if (full_) return;
        size_t room = limit_ - out_.size();
        if (n <= room) {
            out_.append(s, n);
            return;
        }
        // Cut at a character boundary, so the line stays valid UTF-8.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        out_.append(s, cut);
        out_.append("...");
        full_ = true;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    size_t limit_;
    bool full_ = false;
};

constexpr size_t kTraceLimit = 400;
// Ints longer than this print as their size: their decimal text costs quadratic time.
constexpr int64_t kTraceIntBits = 4096;

// Puts a str's UTF-8 text (lone surrogates escaped); false when that failed.
bool put_text(BoundedText& t, PyObject* str) {
    PyObjectPtr utf8(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    if (!utf8) return false;
    t.put(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
    return true;
}

// str() at the top of the line, repr() inside containers; a failure prints a fallback.
void put_python_text(BoundedText& t, PyObject* obj, bool top) {
    PyObjectPtr text(top ? PyObject_Str(obj) : PyObject_Repr(obj));
    if (text && put_text(t, text.get())) return;
    PyErr_Clear();
    t.put("<unprintable ");
    t.put(Py_TYPE(obj)->tp_name);
    t.put(" object>");
}

// The head of a long str or bytes, which alone already fills the line.
PyObject* head_of(PyObject* obj, Py_ssize_t len, size_t room) {
    Py_ssize_t keep = static_cast<Py_ssize_t>(room) + 1;
    if (len <= keep) return Py_NewRef(obj);
    if (PyUnicode_CheckExact(obj)) return PyUnicode_Substring(obj, 0, keep);
    return PyBytes_FromStringAndSize(PyBytes_AS_STRING(obj), keep);
}

void put_value(BoundedText& t, PyObject* obj, bool top);

// The items of a list or tuple (looked up afresh: a repr() may change the list).
void put_sequence(BoundedText& t, PyObject* seq, const char* open, const char* close) {
    t.put(open);
    const bool is_list = PyList_CheckExact(seq);
    for (Py_ssize_t i = 0; !t.full(); ++i) {
        Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        if (i >= n) {
            if (!is_list && n == 1) t.put(",");
            break;
        }
        if (i) t.put(", ");
        PyObjectPtr item(Py_NewRef(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i)));
        put_value(t, item.get(), false);
    }
    t.put(close);
}

void put_dict(BoundedText& t, PyObject* dict) {
    t.put("{");
    Py_ssize_t pos = 0;
    PyObject* k;
    PyObject* v;
    for (bool first = true; !t.full() && PyDict_Next(dict, &pos, &k, &v); first = false) {
        PyObjectPtr key(Py_NewRef(k));
        PyObjectPtr value(Py_NewRef(v));
        if (!first) t.put(", ");
        put_value(t, key.get(), false);
        t.put(": ");
        put_value(t, value.get(), false);
    }
    t.put("}");
}

void put_set(BoundedText& t, PyObject* set) {
    const bool frozen = PyFrozenSet_CheckExact(set);
    if (PySet_GET_SIZE(set) == 0) {
        t.put(frozen ? "frozenset()" : "set()");
        return;
    }
    t.put(frozen ? "frozenset({" : "{");
    PyObjectPtr it(PyObject_GetIter(set));
    for (bool first = true; it && !t.full(); first = false) {
        PyObjectPtr item(PyIter_Next(it.get()));
        if (!item) break;
        if (!first) t.put(", ");
        put_value(t, item.get(), false);
    }
    PyErr_Clear();  // a set changed by a repr() ends its listing
    t.put(frozen ? "})" : "}");
}

// Built-in containers are walked here, so the walk stops where the line is cut; every
// level puts at least one byte, so the depth is bounded by the line's length too.
void put_value(BoundedText& t, PyObject* obj, bool top) {
    if (t.full()) return;
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyList_Type) return put_sequence(t, obj, "[", "]");
    if (type == &PyTuple_Type) return put_sequence(t, obj, "(", ")");
    if (type == &PyDict_Type) return put_dict(t, obj);
    if (type == &PySet_Type || type == &PyFrozenSet_Type) return put_set(t, obj);
    if (type == &PyUnicode_Type || type == &PyBytes_Type) {
        Py_ssize_t len = type == &PyUnicode_Type ? PyUnicode_GET_LENGTH(obj) : PyBytes_GET_SIZE(obj);
        PyObjectPtr head(head_of(obj, len, t.room()));
        if (head) {
            if (top && type == &PyUnicode_Type) {
                if (put_text(t, head.get())) return;
            } else {
                return put_python_text(t, head.get(), false);
            }
        }
        PyErr_Clear();
        t.put("<unprintable ");
        t.put(type->tp_name);
        t.put(" object>");
        return;
    }
    if (type == &PyLong_Type) {
        int64_t bits = static_cast<int64_t>(_PyLong_NumBits(obj));
        if (bits > kTraceIntBits) {
            char text[64];
            std::snprintf(text, sizeof text, "<int of %lld bits>", static_cast<long long>(bits));
            return t.put(text);
        }
        PyErr_Clear();
    }
    put_python_text(t, obj, top);
}

}  // namespace

std::string trace_text(PyObject* obj) {
    BoundedText t(kTraceLimit);
    // Python code may run (the repr() of objects a callable built): keep any pending
    // error aside, and leave none behind.
    PyObject* pending = PyErr_GetRaisedException();
    put_value(t, obj, true);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return t.take();
}

}  // namespace tarnwick_stream
