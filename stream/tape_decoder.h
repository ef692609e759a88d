// Decoding of a tape's record stream into Python objects, shared by TapeReader and
// ObjectStreamReader. The decoder reads the tape's descriptor through a buffer of its
// own with a timed retry, keeps the string and intern tables, and hands opaque
// payloads to the caller's callables.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <tsl/robin_map.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include <sys/types.h>

#include "wireformat.h"
#include "docstrings.h"
#include "python_error.h"

namespace tarnwick_stream {

// The string table: a growable array of str references. It grows with realloc,
// which moves a large block by remapping its pages instead of copying them.
class DecodedStrings {
public:
    DecodedStrings() = default;
    DecodedStrings(const DecodedStrings&) = delete;
    DecodedStrings& operator=(const DecodedStrings&) = delete;
    ~DecodedStrings() { std::free(items_); }

    size_t size() const { return size_; }
    PyObject* operator[](size_t i) const { return items_[i]; }
    // Stores s (a reference the table then owns); false when memory ran out.
    bool push_back(PyObject* s) {
        if (size_ == capacity_ && !grow()) return false;
        items_[size_++] = s;
        return true;
    }
    // Leaves the table empty and hands its storage (malloc'd, n entries) to the caller.
    PyObject** release(size_t& n) {
        n = size_;
        size_ = capacity_ = 0;
        return std::exchange(items_, nullptr);
    }

private:
    bool grow() {
        size_t capacity = capacity_ ? capacity_ * 2 : 256;
        void* p = std::realloc(items_, capacity * sizeof(PyObject*));
        if (!p) return false;
        items_ = static_cast<PyObject**>(p);
        capacity_ = capacity;
        return true;
    }

    PyObject** items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// An open tape: its descriptor and a read buffer of the decoder's own. The bytes
// [pos, end) of data have been read from the descriptor but not yet decoded, so the
// decoder takes a record's bytes straight from the buffer while it holds them.
struct TapeFile {
    static constexpr size_t kCapacity = size_t{1} << 16;

    int fd;
    bool is_pipe;  // not a regular file or block device: reads may block
    const char* pos;
    const char* end;
    char data[kCapacity];

    explicit TapeFile(int descriptor);
    ~TapeFile();
    TapeFile(const TapeFile&) = delete;
    TapeFile& operator=(const TapeFile&) = delete;

    size_t buffered() const { return static_cast<size_t>(end - pos); }
    // Whether the buffer holds the next n bytes, which then lie at pos.
    bool holds(size_t n) const { return buffered() >= n; }
    // The position of the next undecoded byte, or -1 with errno set (a pipe has none).
    off_t tell() const;
    // Moves to offset, dropping the buffered bytes; false with errno set.
    bool seek(off_t offset);
};

// The two tables a tape refers back to. Each entry holds its own reference.
struct DecoderTables {
    DecodedStrings interned_strings;
    tsl::robin_map<int32_t, PyObject*> interns;

    DecoderTables() = default;
    DecoderTables(const DecoderTables&) = delete;
    DecoderTables& operator=(const DecoderTables&) = delete;
    ~DecoderTables() { clear(); }
    // Releases every entry (interpreter lock held).
    void clear();
};

// The decoding state both reader records embed right after their object header.
// Plain data, zero-filled by the generic allocator, so the readers can expose its
// fields as members by offset.
struct DecoderFields {
    TapeFile* file;             // none after close or a failed open
    PyObject* path;             // kept for reopen
    uint64_t bytes_read;        // bytes consumed by successful reads
    uint64_t messages_read;
    int32_t read_timeout;       // milliseconds a short read waits before its retry
    int32_t intern_counter;     // next inline-intern index (TapeReader)
    DecoderTables* tables;      // null until initialised
    PyObject* create_pickled;   // deserialize
    PyObject* create_dropped;   // on_dropped, or null
    PyObject* create_heartbeat; // on_heartbeat, or null
    bool verbose;
};

// The members both reader types publish from their DecoderFields, which sit at
// FieldsOffset inside the reader's object.
template <Py_ssize_t FieldsOffset>
PyMemberDef* decoder_members() {
    static PyMemberDef members[] = {
        {"read_timeout", T_INT, FieldsOffset + offsetof(DecoderFields, read_timeout), 0,
         doc::R_READ_TIMEOUT},
        {"bytes_read", T_ULONGLONG, FieldsOffset + offsetof(DecoderFields, bytes_read), READONLY,
         doc::R_BYTES_READ},
        {"messages_read", T_ULONGLONG, FieldsOffset + offsetof(DecoderFields, messages_read),
         READONLY, doc::R_MESSAGES_READ},
        {"verbose", T_BOOL, FieldsOffset + offsetof(DecoderFields, verbose), 0, doc::R_VERBOSE},
        {nullptr, 0, 0, 0, nullptr},
    };
    return members;
}

// A failure that carries its own message (closed stream, short read); becomes
// RuntimeError at the Python boundary.
using ReadError = std::runtime_error;

// How the two readers differ in decoding.
enum class Flavor { TAPE_READER, OBJECT_STREAM };

template <Flavor F>
class TapeDecoder {
public:
    // Runs on the calling thread with the interpreter lock held, for one top-level read.
    // The fields must have their tables (the reader was initialised); the tables
    // live as long as the reader, which its caller keeps alive during the read.
    explicit TapeDecoder(DecoderFields& fields) : f_(fields), tables_(fields.tables) {}

    // One value: TapeReader handles inline interns, dropped and heartbeat markers at
    // every depth; ObjectStream handles only inline interns here.
    PyObject* read();
    // The same, with a record that the buffer holds whole decoded without entering
    // read()'s loop: the entry point for one top-level value per call.
    PyObject* read_value();
    // A plain value, when the buffer holds its whole record: an int, a string (new or
    // referenced) or bytes. Decoding one runs no Python code and keeps the interpreter
    // lock throughout, so no other read can come between: a reader may take it without
    // its read lock, as long as no other read holds that. Null, with nothing consumed,
    // for every other record and whatever the decode would report as an error; a
    // native exception when building the value failed.
    static PyObject* read_plain(DecoderFields& f);
    // The record whose control byte has been read.
    PyObject* read(Control control);
    Control read_control();

    // ObjectStream: skips top-level inline interns and returns the next control
    // byte, its start offset in start.
    Control consume(uint64_t& start);
    // ObjectStream: one top-level value, with its marker handling and trace lines.
    PyObject* next();

private:
    TapeFile* stream();
    const char* take(size_t n);
    size_t fill(char* buf, size_t n);
    void read_exact(char* buf, size_t n);
    void read_exact_slow(char* buf, size_t n);
    [[gnu::always_inline]] inline PyObject* read_buffered();
    template <class Grow>
    char* read_growing(size_t n, Grow&& grow);
    size_t retry_after_wait(char* buf, size_t n);
    [[noreturn]] void throw_short(size_t missing);

    template <size_t W>
    uint64_t read_le();
    uint64_t read_unsigned_number(Control control);

    PyObject* read_sized(Control control);
    [[gnu::always_inline]] inline PyObject* read_element();
    [[gnu::always_inline]] inline PyObject* sized_value(Control control, uint64_t size);
    template <uint8_t T>
    PyObject* sized_record(uint64_t size);
    PyObject* read_fixedsize(uint8_t subtype);
    uint64_t slots_for(uint64_t n);
    PyObject* read_list(uint64_t n);
    PyObject* read_tuple(uint64_t n);
    PyObject* read_dict(uint64_t n);
    PyObject* read_set(uint64_t n, bool frozen);
    PyObject* read_str(size_t n);
    PyObject* read_bytes(size_t n);
    PyObject* read_pickled(size_t n);
    PyObject* read_bigint(size_t n);
    PyObject* intern_lookup(uint64_t index);
    [[gnu::always_inline]] inline PyObject* string_lookup(uint64_t index);
    void store_intern(PyObject* payload);
    void start_new_stream();
    PyObject* call_marker(PyObject* callable, PyObject* payload);
    int* depth();

    DecoderFields& f_;
    DecoderTables* tables_;     // f_.tables, one load nearer to the string table
    int* depth_ = nullptr;      // the thread's nesting count, for the nesting bound
    char* scratch_ = nullptr;   // the thread's string scratch buffer, once looked up
    uint64_t budget_ = 0;       // tape bytes that large containers may still preallocate for
    bool budget_known_ = false;
};

extern template class TapeDecoder<Flavor::TAPE_READER>;
extern template class TapeDecoder<Flavor::OBJECT_STREAM>;

// --- Lifecycle helpers shared by both reader types (interpreter lock held) ---

// Opens path (a str) for reading; null with OSError or MemoryError set on failure.
TapeFile* open_tape(PyObject* path);

// Stores the arguments common to both constructors and opens the tape. Returns -1
// with an exception set when the tape cannot be opened; the fields stay valid.
int init_decoder_fields(DecoderFields& f, PyObject* path, PyObject* deserialize,
                        int read_timeout, int verbose, PyObject* on_dropped,
                        PyObject* on_heartbeat, long long start_offset);

// Closes the stream if one is open.
void close_decoder_file(DecoderFields& f);

// The stream's position, or null with RuntimeError / OSError set.
PyObject* decoder_file_offset(DecoderFields& f);

// Closes and opens the stored path again at offset; None or null with an exception.
PyObject* decoder_reopen(DecoderFields& f, long long offset);

// <TypeName path='t.tape' offset=120>, "closed" without an open file.
PyObject* decoder_repr(PyObject* self, DecoderFields& f);

int traverse_decoder_fields(DecoderFields& f, visitproc visit, void* arg);
void clear_decoder_fields(DecoderFields& f);
// Closes the file, releases every reference and frees the tables (deallocation).
void free_decoder_fields(DecoderFields& f);


// The UTF-8 text of str(obj) for a trace line, cut at a few hundred bytes without
// building the rest, or a fallback text when str() fails (the failure is cleared, so
// the read goes on).
std::string trace_text(PyObject* obj);

}  // namespace tarnwick_stream
