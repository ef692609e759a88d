// Doc strings of the module, its types, methods and attributes. The first line of a
// callable's doc is its signature ("name(args)\n--\n\n"), which the interpreter turns
// into __text_signature__ so that inspect.signature and help() show the arguments.
#pragma once

namespace tarnwick_stream::doc {

// ---- module ----

inline constexpr char MODULE[] =
    "Stream layer of a recording tool for Python programs.\n"
    "\n"
    "Values handed to an ObjectWriter travel through a bounded Queue to a background\n"
    "writer thread, which serialises them with a Persister into a FramedWriter's\n"
    "output (a file, a named pipe or a Unix datagram socket). TapeReader and\n"
    "ObjectStreamReader read a raw tape back; a Binder gives live objects Binding\n"
    "handles and reports their deaths.";

// $module marks the module argument of a module-level function and is dropped from the signature
// that inspect reports; with nothing after the / this function shows no parameters at all.
inline constexpr char THREAD_ID[] =
    "thread_id($module, /)\n--\n\n"
    "Return the value the calling thread stored with set_thread_id().\n"
    "\n"
    "Each thread has its own value; a thread that stored none gets None.\n"
    "Raises nothing.";

// The / after value declares it positional-only in the signature that inspect and help() report.
inline constexpr char SET_THREAD_ID[] =
    "set_thread_id($module, value, /)\n--\n\n"
    "Store value as the calling thread's identity value and return None.\n"
    "\n"
    "value: any object; it replaces the thread's earlier value, and thread_id()\n"
    "on this thread returns it. Other threads do not see it.\n"
    "Raises RuntimeError when the thread has no state dictionary.";

// Subclass instances are covered because find_bind_supported_type walks the tp_base chain to the
// first registered type; the deallocator is patched through patch_dealloc at the first bind, not
// when the type is registered.
inline constexpr char ADD_BIND_SUPPORT[] =
    "add_bind_support($module, cls, /)\n--\n\n"
    "Enable binder lifecycle support for instances of a type\n"
    "\n"
    "Registers cls so that the first Binder.bind() of one of its instances (or of an\n"
    "instance of a subclass) patches the type's deallocator; from then on the death of\n"
    "every bound instance is reported to each binder that bound it. Registering a type\n"
    "twice is harmless. Returns None.\n"
    "Raises TypeError \"add_bind_support takes a type\" when cls is not a type.";

// The alias repeats add_bind_support's wording, so the TypeError message it quotes names
// add_bind_support rather than set_bind_support.
inline constexpr char SET_BIND_SUPPORT[] =
    "set_bind_support($module, cls, /)\n--\n\n"
    "Alias for add_bind_support\n"
    "\n"
    "Registers cls for binder lifecycle support, exactly as add_bind_support(cls).\n"
    "Returns None. Raises TypeError \"add_bind_support takes a type\" when cls is not a\n"
    "type.";

// A patched slot stays after removal, so objects bound earlier keep reaching binder_dealloc; only
// the strategy chosen for later binds changes, falling to the weak-reference or keep-alive paths
// of Binder::bind.
inline constexpr char REMOVE_BIND_SUPPORT[] =
    "remove_bind_support($module, cls, /)\n--\n\n"
    "Disable binder lifecycle support for instances of a type\n"
    "\n"
    "Unregisters cls: instances bound later are watched through a weak reference (or\n"
    "kept alive). A deallocator already patched stays, and instances bound before are\n"
    "still reported. Unregistering a type that was never registered does nothing.\n"
    "Returns None. Raises TypeError \"remove_bind_support takes a type\" when cls is\n"
    "not a type.";

// Mirrors GetExactBindSupportOriginalDealloc: only the type's own slot counts, so a subclass that
// merely inherits a patched base deallocator gets None.
inline constexpr char GET_BIND_SUPPORT_ORIGINAL_DEALLOC[] =
    "_get_bind_support_original_dealloc($module, cls, /)\n--\n\n"
    "Internal helper for composing native dealloc wrappers\n"
    "\n"
    "Returns the address (an int) of the deallocator that bind support replaced in\n"
    "cls's own slot, or None when cls itself is not patched.\n"
    "Raises TypeError when cls is not a type.";

// ---- common to several types ----

inline constexpr char ENTER[] =
    "__enter__($self, /)\n--\n\n"
    "Return self, for use in a with statement. Raises nothing.";

// what must be a string literal because it is joined to the neighbouring literals at compile time;
// for example, FW_EXIT reads "Close the writer (flushing it) and return None, so that ...". A None
// result is falsy, which is what lets the with block's exception propagate.
#define TARNWICK_EXIT_DOC(what)                                                          \
    "__exit__($self, exc_type, exc_value, traceback, /)\n--\n\n" what                    \
    " and return None, so that an exception raised in the with block passes through.\n" \
    "\n"                                                                                  \
    "exc_type, exc_value, traceback: the exception that left the block, or None.\n"      \
    "Raises what close() raises."

// __init__ shows the constructor's arguments too (help() lists it among the methods).
#define TARNWICK_INIT_DOC(type, args)                                                     \
    "__init__($self, /, " args ")\n--\n\n"                                               \
    "Initialise the object with (" args ").\n"                                            \
    "\n"                                                                                  \
    "See help(" type ") for what the arguments mean and what is raised."

// ---- FramedWriter ----

#define TARNWICK_FRAMED_WRITER_ARGS \
    "path, raw=False"

// The signature line is built from TARNWICK_FRAMED_WRITER_ARGS, which FRAMED_WRITER_INIT also
// uses, so editing that one macro keeps the class and __init__ signatures in step. Each frame adds
// 4 + 2 = 6 header bytes, which bytes_written leaves out.
inline constexpr char FRAMED_WRITER[] =
    "FramedWriter(" TARNWICK_FRAMED_WRITER_ARGS ")\n--\n\n"
    "PID-framed binary writer with typed primitive methods\n"
    "\n"
    "Opens path for writing: a Unix datagram socket is connected to, a named pipe is\n"
    "opened (waiting for its reader), anything else is created or appended to (never\n"
    "truncated). Writes collect in a memory buffer; flush() writes them out, cut into\n"
    "frames that each start with the writing process's id (4 bytes, little-endian) and\n"
    "the payload length (2 bytes), or unchanged when raw is true.\n"
    "\n"
    "path: str or os.PathLike naming the output.\n"
    "raw: write the bytes without frame headers.\n"
    "\n"
    "Raises OSError (FileNotFoundError, PermissionError, ConnectionRefusedError, ...)\n"
    "with errno and filename set when the output cannot be opened or connected to,\n"
    "and ValueError when path contains a NUL byte.\n"
    "Works as a context manager: leaving the with block closes the writer.";

// Expands to "__init__($self, /, path, raw=False)", the separator, "Initialise the object with
// (path, raw=False)." and a pointer to help(FramedWriter); the / right after $self leaves path and
// raw usable as keywords.
inline constexpr char FRAMED_WRITER_INIT[] =
    TARNWICK_INIT_DOC("FramedWriter", TARNWICK_FRAMED_WRITER_ARGS);

inline constexpr char FW_WRITE[] =
    "write($self, data, /)\n--\n\n"
    "Write raw bytes to the buffer\n"
    "\n"
    "data: any object with the buffer interface (bytes, bytearray, memoryview, ...).\n"
    "Raises TypeError for an object without the buffer interface, ValueError once\n"
    "the writer is closed and RuntimeError when another thread is using it.";

// #bits stringizes the width, so TARNWICK_FW_UINT_DOC(32, ...) names write_uint32 and says uint32;
// max must be a string literal because it is pasted between others. The byte count appears as the
// text "32/8", not as a computed number.
#define TARNWICK_FW_UINT_DOC(bits, max)                                                    \
    "write_uint" #bits "($self, value, /)\n--\n\n"                                         \
    "Write a uint" #bits " (little-endian)\n"                                              \
    "\n"                                                                                   \
    "value: an int from 0 to " max ". Appends " #bits "/8 bytes to the buffer.\n"          \
    "Raises OverflowError for a negative or too large value, TypeError for a\n"            \
    "non-int and ValueError once the writer is closed; nothing is appended then."

// 16 bits: two bytes appended, values up to 65535.
inline constexpr char FW_WRITE_UINT16[] = TARNWICK_FW_UINT_DOC(16, "65535");
inline constexpr char FW_WRITE_UINT32[] = TARNWICK_FW_UINT_DOC(32, "4294967295");
// The 64-bit bound is passed as the text 2**64 - 1 because the macro only pastes the literal; in
// decimal it is 18446744073709551615.
inline constexpr char FW_WRITE_UINT64[] = TARNWICK_FW_UINT_DOC(64, "2**64 - 1");

// Written out by hand rather than through the unsigned macro, because its range is signed and its
// byte layout is described as two's complement.
inline constexpr char FW_WRITE_INT64[] =
    "write_int64($self, value, /)\n--\n\n"
    "Write an int64 (little-endian)\n"
    "\n"
    "value: an int from -2**63 to 2**63 - 1, appended as 8 two's-complement bytes.\n"
    "Raises OverflowError out of range, TypeError for a non-int and ValueError\n"
    "once the writer is closed; nothing is appended then.";

// Unlike the integer writers, this one accepts any object that converts to float, and a failed
// conversion also appends nothing.
inline constexpr char FW_WRITE_FLOAT64[] =
    "write_float64($self, value, /)\n--\n\n"
    "Write a float64 (IEEE 754)\n"
    "\n"
    "value: a float, or any object that converts to one; appended as 8 bytes,\n"
    "little-endian. Raises TypeError when it does not convert and ValueError once\n"
    "the writer is closed; nothing is appended then.";

// When a signal handler's exception cuts a blocked flush short, the unsent bytes remain in the
// buffer, so a later flush() can still write them.
inline constexpr char FW_FLUSH[] =
    "flush($self, /)\n--\n\n"
    "Flush buffer as PID-framed chunks\n"
    "\n"
    "Writes the buffered bytes to the output (in frames stamped with the process id,\n"
    "or unchanged in raw mode) and empties the buffer.\n"
    "Raises ValueError once the writer is closed, OSError naming the path when the\n"
    "output refuses the bytes, and\n"
    "KeyboardInterrupt (or what another signal handler raises) when interrupted\n"
    "while a full pipe blocks it; the bytes not sent stay buffered.";

// close can fail only because it flushes first; a writer whose open failed has nothing to flush,
// hence the no-op.
inline constexpr char FW_CLOSE[] =
    "close($self, /)\n--\n\n"
    "Flush and close the file descriptor\n"
    "\n"
    "A second close, or a close of a writer that never opened, does nothing.\n"
    "Raises what flush() raises while the writer is open.";

// drain and resume bracket os.fork(): draining in the parent leaves no buffered bytes for the
// child to write a second time.
inline constexpr char FW_DRAIN[] =
    "drain($self, /)\n--\n\n"
    "Flush pending data (pre-fork)\n"
    "\n"
    "Call before os.fork() so that the child does not inherit buffered bytes.\n"
    "Raises what flush() raises.";

// The process id is stamped when frames are flushed, not when bytes are written, which is why
// bytes already buffered also carry the new id.
inline constexpr char FW_RESUME[] =
    "resume($self, /)\n--\n\n"
    "Re-stamp PID after fork\n"
    "\n"
    "Frames flushed from now on (buffered bytes included) carry the calling\n"
    "process's id. Raises RuntimeError when the writer never opened.";

// Leaving a with block goes through close(), so the with statement also flushes the buffer.
inline constexpr char FW_EXIT[] = TARNWICK_EXIT_DOC("Close the writer (flushing it)");

// Attribute docs carry no signature line: the first line is the summary, then a blank line, then
// details.
inline constexpr char FW_PATH[] = "File path\n\nThe path given to the constructor, as str.";
// -1 marks the absence of a descriptor, because 0 is a valid descriptor number.
inline constexpr char FW_FD[] = "Underlying fd\n\n-1 once closed.";
inline constexpr char FW_IS_FIFO[] = "True if output is FIFO";
// Only payloads count, so with framing the output is 6 bytes per frame larger than this total.
inline constexpr char FW_BYTES_WRITTEN[] =
    "Total unframed payload bytes written\n\nFrame headers are not counted.";

// ---- Persister ----

#define TARNWICK_PERSISTER_ARGS \
    "writer, serializer, thread=None, intern_serializer=None"

// Only exact types get their own record, so a bool (a subclass of int) or a subclass of dict goes
// to intern_serializer and then the serializer, not to the int or dict record.
inline constexpr char PERSISTER[] =
    "Persister(" TARNWICK_PERSISTER_ARGS ")\n--\n\n"
    "File persister sink\n"
    "\n"
    "Encodes Python values into tape records in a FramedWriter's buffer. None, int,\n"
    "str, bytes, memoryview, list, tuple, dict and Binding (exact types) have records\n"
    "of their own; any other value is handed to the serializer.\n"
    "\n"
    "writer: the FramedWriter to write into.\n"
    "serializer: called with one value, returns the bytes recorded for it (for\n"
    "example pickle.dumps).\n"
    "thread: accepted and not used.\n"
    "intern_serializer: None, or called with each value that has no record of its\n"
    "own. It returns None (the value then goes to the serializer) or a payload: a\n"
    "value written in its place, once, as an interned definition (for example a\n"
    "tuple of the value's type name and fields). Later occurrences of the same\n"
    "object refer back to it; readers give back the decoded payload, one object\n"
    "shared by every reference.\n"
    "\n"
    "Raises TypeError \"expected FramedWriter\" for another writer and TypeError\n"
    "\"intern_serializer must be callable or None, got ...\" for a bad\n"
    "intern_serializer. Methods raise RuntimeError while another thread uses the\n"
    "Persister or its writer, and methods that write raise ValueError once the\n"
    "writer is closed.";

// Shares TARNWICK_PERSISTER_ARGS with PERSISTER, so the four parameters are written once for both
// docs.
inline constexpr char PERSISTER_INIT[] =
    TARNWICK_INIT_DOC("Persister", TARNWICK_PERSISTER_ARGS);

// Assembles signature, the \n--\n\n separator, a one-line summary, a blank line and details from
// three literals, so sig is passed without the separator that the hand-written docs spell out.
#define TARNWICK_MIMIC_DOC(sig, first, rest) sig "\n--\n\n" first "\n\n" rest

// Each Persister method doc from here on goes through the mimic macro, so its first argument must
// hold the full signature including $self and the /.
inline constexpr char P_WRITE_OBJECT[] = TARNWICK_MIMIC_DOC(
    "write_object($self, obj, /)", "Write an object while mimicking consumer threading",
    "obj: any value; it is written with its elements, or not at all.\n"
    "Raises what the serializer raises, RecursionError when it nests too deeply and\n"
    "RuntimeError when a container changes size while it is written.");

// The accepted range matches Binding's uint64_t handle field, so int() of any Binding fits.
inline constexpr char P_WRITE_HANDLE_REF[] = TARNWICK_MIMIC_DOC(
    "write_handle_ref($self, handle, /)",
    "Write a binding handle lookup while mimicking consumer threading",
    "handle: an int from 0 to 2**64 - 1.\n"
    "Raises OverflowError or TypeError for another value; nothing is written then.");

// ref=None sits after the /, so both parameters may be passed by keyword, for example
// intern(obj=payload, ref=original).
inline constexpr char P_INTERN[] = TARNWICK_MIMIC_DOC(
    "intern($self, /, obj, ref=None)",
    "Write and bind an object while mimicking consumer threading",
    "obj: the value to define once on the tape.\n"
    "ref: the object whose identity keys the definition (obj when None); a later\n"
    "write_object(ref) refers back to the definition.\n"
    "Raises what the serializers raise.");

// Flushes the Persister's FramedWriter; the failure text names the writer's path.
inline constexpr char P_FLUSH[] = TARNWICK_MIMIC_DOC(
    "flush($self, /)", "Flush the writer while mimicking consumer threading",
    "Raises OSError naming the path when the output refuses the bytes.");

// Same failure as flush(); the name marks its use at the end of a worker batch.
inline constexpr char P_FLUSH_BACKGROUND[] = TARNWICK_MIMIC_DOC(
    "flush_background($self, /)", "Flush buffered output after a worker batch",
    "Raises OSError naming the path when the output refuses the bytes.");

// Shutdown leaves the output open, so the FramedWriter still has to be closed separately.
inline constexpr char P_SHUTDOWN[] = TARNWICK_MIMIC_DOC(
    "shutdown($self, /)", "Write shutdown while mimicking consumer threading",
    "Flushes; the output stays open. Raises OSError naming the path when the\n"
    "output refuses the bytes.");

// Queue.resume() calls this before it starts fresh threads (see Q_RESUME), relaying
// FramedWriter.resume()'s restamping.
inline constexpr char P_PREPARE_RESUME[] = TARNWICK_MIMIC_DOC(
    "prepare_resume($self, /)", "Restamp the writer before resuming queue workers",
    "Frames flushed from now on carry the calling process's id. Raises RuntimeError\n"
    "when the Persister is not initialised.");

// #kind stringizes the bare word, so TARNWICK_START_DOC(dict) yields "start_dict($self, len, /)"
// and "Write a dict header ..."; the two literals around the line break join into "non-int len;".
#define TARNWICK_START_DOC(kind)                                                          \
    TARNWICK_MIMIC_DOC("start_" #kind "($self, len, /)",                                  \
                       "Write a " #kind " header while mimicking consumer threading",    \
                       "len: the number of elements that the following writes give.\n"   \
                       "Raises OverflowError or TypeError for a negative or non-int "     \
                       "len;\nnothing is written then.")

inline constexpr char P_START_LIST[] = TARNWICK_START_DOC(list);
inline constexpr char P_START_TUPLE[] = TARNWICK_START_DOC(tuple);
// For a dict, len counts entries, and each entry is followed by a key and a value
// (entries_per_item 2 in kContainerKinds), so a dict of 2 entries is followed by 4 writes.
inline constexpr char P_START_DICT[] = TARNWICK_START_DOC(dict);

// Also accepts set and frozenset, which kContainerKinds does not list; an unknown type fails
// before any byte is written.
inline constexpr char P_START_COLLECTION[] = TARNWICK_MIMIC_DOC(
    "start_collection($self, type, len, /)",
    "Write a collection header while mimicking consumer threading",
    "type: list, tuple, dict, set or frozenset.\n"
    "len: the number of elements (entries for a dict) that follow.\n"
    "Raises ValueError \"unknown collection type\" for another type, and\n"
    "OverflowError or TypeError for a bad len; nothing is written then.");

// The marker acts as a prefix: the record written next becomes its payload, as
// ObjectWriter.heartbeat does with its dict.
inline constexpr char P_WRITE_HEARTBEAT[] = TARNWICK_MIMIC_DOC(
    "write_heartbeat($self, /)", "Write a heartbeat while mimicking consumer threading",
    "The next record written is the heartbeat's payload. Raises RuntimeError when\n"
    "the Persister is not initialised.");

// The payload goes on the tape unchanged; on reading, the reader's deserialize callable turns it
// back into a value.
inline constexpr char P_WRITE_PICKLED[] = TARNWICK_MIMIC_DOC(
    "write_pickled($self, payload, /)",
    "Write a pre-pickled payload while mimicking consumer threading",
    "payload: bytes, written as a pickled record for the reader's deserialize.\n"
    "Raises TypeError when payload is not bytes.");

// Queue.close() calls this (see Q_CLOSE), so records written after a close define their strings
// and objects afresh.
inline constexpr char P_RESET_STATE[] = TARNWICK_MIMIC_DOC(
    "reset_state($self, /)", "Reset persister state while mimicking consumer threading",
    "Forgets the string and intern tables, so the next records define their\n"
    "strings and objects again. Raises RuntimeError when the Persister is not\n"
    "initialised.");

inline constexpr char P_PATH[] = "File path\n\nThe writer's path, or \"\" without a writer.";
// Follows the writer's fd, which becomes -1 once closed.
inline constexpr char P_FD[] = "Underlying file descriptor\n\n-1 when the writer is closed.";
inline constexpr char P_IS_FIFO[] = "True if the output is a named pipe";

// ---- Queue ----

#define TARNWICK_QUEUE_ARGS \
    "persister=None, thread=None, push_fail_callback=None, on_target_error=None, "    \
    "queue_capacity=65536, inflight_limit=134217728, worker_wait_timeout_ms=100"

// The defaults are 65536 = 2**16 ring entries and 134217728 = 128 * 2**20 bytes in flight; the
// floor of 5 entries applies to queue_capacity only.
inline constexpr char QUEUE[] =
    "Queue(" TARNWICK_QUEUE_ARGS ")\n--\n\n"
    "Stream queue object\n"
    "\n"
    "A bounded ring that carries recorded values to a background writer thread,\n"
    "which writes them into the target in batches; a second thread drops the\n"
    "references afterwards. With a target, both threads start at once.\n"
    "\n"
    "persister: the target, a Persister or any object with the target methods, or\n"
    "None (no threads).\n"
    "thread: None or a callable; checked, not kept.\n"
    "push_fail_callback: None, or called with no arguments while a push waits for\n"
    "room: it returns the seconds to sleep before trying again, or None to give up\n"
    "(recording is then disabled).\n"
    "on_target_error: None, or called with a message (a str) when a failure of the\n"
    "target stops the queue, and at the first value the target could not write\n"
    "(without it, standard error shows the message).\n"
    "queue_capacity: entries the ring holds (at least 5).\n"
    "inflight_limit: estimated bytes in flight before producers wait; 0 or less\n"
    "means no limit.\n"
    "worker_wait_timeout_ms: how long the threads sleep when idle.\n"
    "\n"
    "Raises ValueError for a capacity that is not positive (or too large) or a\n"
    "negative timeout, and TypeError for callbacks that are not callable.\n"
    "Works as a context manager: leaving the with block closes the queue.";

// Same argument macro as QUEUE: seven keyword parameters, all with defaults.
inline constexpr char QUEUE_INIT[] =
    TARNWICK_INIT_DOC("Queue", TARNWICK_QUEUE_ARGS);

// Unlike drain(), close does not write what is left: queued values are released unwritten before
// reset_state() clears the target's tables.
inline constexpr char Q_CLOSE[] =
    "close($self, /)\n--\n\n"
    "Stop queue workers and release the persister\n"
    "\n"
    "Joins both threads, releases whatever is still queued without writing it and\n"
    "calls the target's reset_state(). The target stays attached; a second close\n"
    "does nothing. The wait for the threads runs signal handlers: one that raises\n"
    "(Ctrl-C) ends it with that exception, and a later close() waits again.";

// The pause makes other threads' writes wait until resume(), while the draining thread's own
// writes are given up and counted in dropped_values, as OBJECT_WRITER states.
inline constexpr char Q_DRAIN[] =
    "drain($self, /)\n--\n\n"
    "Drain queue workers without closing the queue\n"
    "\n"
    "Writes and flushes everything queued, then stops both threads (call it before\n"
    "os.fork()); until resume(), writes of other threads wait for it (at most a few\n"
    "seconds) and writes of this thread are given up. The wait for the threads runs\n"
    "signal handlers: one that raises (Ctrl-C) ends it with that exception.";

// Each process that goes on recording after a fork must call this; one that does not keeps a
// stopped queue.
inline constexpr char Q_RESUME[] =
    "resume($self, /)\n--\n\n"
    "Resume queue workers for the configured persister\n"
    "\n"
    "Calls the target's prepare_resume() and starts fresh threads (call it after\n"
    "os.fork() in each process that goes on recording). Does nothing when the\n"
    "threads run, the queue is closed or stopped, or there is no target.\n"
    "Raises RuntimeError when a thread cannot be started.";

// Closes through close(), so leaving the with block joins both threads.
inline constexpr char Q_EXIT[] = TARNWICK_EXIT_DOC("Close the queue");

inline constexpr char Q_INFLIGHT_BYTES[] = "Current estimated bytes in flight";
// 0 or less disables the limit, so inflight_limit=0 never makes producers wait.
inline constexpr char Q_INFLIGHT_LIMIT[] =
    "Maximum bytes allowed in flight\n\n0 or less: no limit. Cannot be deleted.";
inline constexpr char Q_PERSISTER[] = "Attached persister sink\n\nThe target, or None.";
// A DROPPED marker takes each failed value's place on the tape, and readers hand its payload to
// on_dropped.
inline constexpr char Q_DROPPED_VALUES[] =
    "Number of recorded values left off the tape\n\n"
    "Counts values the target could not write (each one is replaced on the tape by a\n"
    "DROPPED marker whose payload is the value's type name and the error text) and\n"
    "values given up while the queue was paused. Read-only.";
// The example gives the format: the exception type, a colon, then the exception's text.
inline constexpr char Q_LAST_TARGET_ERROR[] =
    "Message of the target failure that stopped the queue, or None\n\n"
    "The same text on_target_error receives (or that standard error shows without\n"
    "it), such as \"OSError: [Errno 28] No space left on device: '/dev/full'\". Read-only.";
inline constexpr char Q_PUSH_FAIL_CALLBACK[] =
    "Retry callback used when a logical push stalls\n\n"
    "None or a callable; setting anything else raises TypeError.";
// Called once with the same text that last_target_error then holds.
inline constexpr char Q_ON_TARGET_ERROR[] =
    "Callback invoked when a target failure shuts the queue down\n\n"
    "None or a callable; setting anything else raises TypeError.";

// ---- ObjectWriter ----

#define TARNWICK_OBJECT_WRITER_ARGS \
    "queue, verbose=False, quit_on_error=False"

// Serialising happens later on the writer thread, so a list that is pushed and then mutated is
// recorded in its mutated state; only a copy keeps the earlier contents.
inline constexpr char OBJECT_WRITER[] =
    "ObjectWriter(" TARNWICK_OBJECT_WRITER_ARGS ")\n--\n\n"
    "Recording front end: writer(*values) records each value through a Queue.\n"
    "\n"
    "A call pushes the values onto the queue and returns at once; the queue's writer\n"
    "thread serialises them later, so a container changed after the call is recorded\n"
    "in its later state. While another thread's drain() pauses the queue, a call\n"
    "waits for the resume() that follows (at most a few seconds; values given up\n"
    "are counted in Queue.dropped_values, as are those recorded by the thread that\n"
    "drained). A call made on a queue's writer or return thread never waits: values\n"
    "that cannot be pushed at once are counted there too. Recording is disabled\n"
    "silently while the queue is closed or stalled.\n"
    "\n"
    "queue: the Queue to push into.\n"
    "verbose: trace every value written to standard error.\n"
    "quit_on_error: kept, not used.\n"
    "\n"
    "Raises TypeError when queue is not a Queue. Calls raise TypeError for keyword\n"
    "arguments.";

// Same argument macro as OBJECT_WRITER, with the queue first and the two flags after it.
inline constexpr char OBJECT_WRITER_INIT[] =
    TARNWICK_INIT_DOC("ObjectWriter", TARNWICK_OBJECT_WRITER_ARGS);

// The flush is queued behind earlier pushes and not run at once, so on return the bytes may not
// have reached the output yet.
inline constexpr char OW_FLUSH[] =
    "flush($self, /)\n--\n\n"
    "Flush buffered data to the output callback\n"
    "\n"
    "Asks the writer thread to flush the target once it has written what was\n"
    "pushed before. A disabled writer does nothing. Raises nothing.";

// The dict travels after a heartbeat marker, and readers pass it to on_heartbeat.
inline constexpr char OW_HEARTBEAT[] =
    "heartbeat($self, payload, /)\n--\n\n"
    "Push heartbeat payload dict and flush\n"
    "\n"
    "payload: a dict, recorded after a heartbeat marker.\n"
    "Raises TypeError \"heartbeat payload must be a dict\" for anything else (unless\n"
    "the writer is disabled).";

// Stops the queue for good, so the queue's other ObjectWriters stop recording too.
inline constexpr char OW_DISABLE[] =
    "disable($self, /)\n--\n\n"
    "Null queue pointers to prevent further writes\n"
    "\n"
    "Stops the attached queue for good; later writes do nothing. Raises nothing.";

// Each definition pushed adds one to messages_written, alongside the written roots.
inline constexpr char OW_INTERN[] =
    "_intern($self, obj, /)\n--\n\n"
    "Push an intern definition for an object\n"
    "\n"
    "obj: defined once; later writes of the same object refer back to it.\n"
    "Raises nothing.";

// Reading and setting this is the same as reading and setting output.
inline constexpr char OW_QUEUE[] =
    "Attached queue\n\nNone detaches; setting anything but a Queue or None raises TypeError.";
inline constexpr char OW_OUTPUT[] = "Output callback\n\nThe same as queue.";
inline constexpr char OW_MESSAGES_WRITTEN[] = "Roots written plus interns pushed";
inline constexpr char OW_VERBOSE[] = "Trace writes to standard error";

// ---- readers ----

#define TARNWICK_READER_ARGS_DOC                                                            \
    "path: str or os.PathLike naming a raw tape.\n"                                        \
    "deserialize: called with the bytes of each pickled record (for example\n"             \
    "pickle.loads); its result is the value read. An interned object comes back as\n"     \
    "its decoded payload, one object shared by every reference to it.\n"

// Appended after TARNWICK_READER_ARGS_DOC in both reader docs, so the two readers share one text
// for their common arguments; the signatures show on_dropped=... because leaving the argument out
// is not the same as passing None.
#define TARNWICK_READER_TAIL_DOC                                                            \
    "read_timeout: milliseconds a read at the end of the tape waits once for more\n"       \
    "bytes before it fails.\n"                                                             \
    "verbose: trace the records read to standard error.\n"                                 \
    "on_dropped, on_heartbeat: called with the payload of a dropped or heartbeat\n"        \
    "marker; omitted, the marker and its payload are skipped (None passed is called\n"     \
    "like any other value).\n"                                                             \
    "start_offset: byte offset to start at, a record boundary from file_offset().\n"       \
    "\n"                                                                                   \
    "Raises OSError (FileNotFoundError, PermissionError, ...) with errno and\n"            \
    "filename set when the tape cannot be opened or start_offset cannot be sought\n"      \
    "to (a pipe), and ValueError when path contains a NUL byte. A read past the end\n"    \
    "raises RuntimeError \"Could not read: ...\";\n"                                       \
    "a malformed record raises RuntimeError.\n"

// Used for both TAPE_READER and TAPE_READER_INIT, so the constructor and __init__ signatures stay
// the same.
#define TARNWICK_TAPE_READER_ARGS \
    "path, deserialize, read_timeout, verbose, on_dropped=..., on_heartbeat=..., "       \
    "start_offset=0"

// A for loop over a reader does not end quietly: at the tape's end it raises the short-read
// RuntimeError, which the caller must catch.
inline constexpr char TAPE_READER[] =
    "TapeReader(" TARNWICK_TAPE_READER_ARGS ")\n--\n\n"
    "Read a vostrel tape as record-domain objects.\n"
    "\n"
    "next(), calling the reader or iterating it gives the next top-level value.\n"
    "Iteration never ends with StopIteration: at the end of the tape it raises the\n"
    "RuntimeError of a short read.\n"
    "\n" TARNWICK_READER_ARGS_DOC TARNWICK_READER_TAIL_DOC
    "Works as a context manager: leaving the with block closes the reader.";

inline constexpr char TAPE_READER_INIT[] =
    TARNWICK_INIT_DOC("TapeReader", TARNWICK_TAPE_READER_ARGS);

// stub_factory is third, so positional calls differ from TapeReader's by one place: read_timeout
// is fourth here.
#define TARNWICK_OBJECT_STREAM_READER_ARGS \
    "path, deserialize, stub_factory, read_timeout, verbose, on_dropped=..., "          \
    "on_heartbeat=..., start_offset=0"

inline constexpr char OBJECT_STREAM_READER[] =
    "ObjectStreamReader(" TARNWICK_OBJECT_STREAM_READER_ARGS ")\n--\n\n"
    "Read a raw tape by call, one top-level value per call.\n"
    "\n"
    "Decodes the same tapes as TapeReader, except sets and frozensets, with dropped\n"
    "and heartbeat markers handled at the top level only. Not for use from two\n"
    "threads at once.\n"
    "\n" TARNWICK_READER_ARGS_DOC
    "stub_factory: kept for the reader's lifetime, not called.\n" TARNWICK_READER_TAIL_DOC
    "Works as a context manager: leaving the with block closes the reader.";

// Expands like the other __init__ docs, with the eight reader parameters after $self and /.
inline constexpr char OBJECT_STREAM_READER_INIT[] =
    TARNWICK_INIT_DOC("ObjectStreamReader", TARNWICK_OBJECT_STREAM_READER_ARGS);

// The wait happens once per read: a read at the end of the tape waits read_timeout milliseconds
// for more bytes and then raises.
inline constexpr char TR_NEXT[] =
    "next($self, /)\n--\n\n"
    "Read the next tape entry as a record-domain object\n"
    "\n"
    "Raises RuntimeError at the end of the tape (after waiting read_timeout\n"
    "milliseconds), when the reader is closed and for a malformed record, and what\n"
    "the callables raise.";

// After close, reopen() can continue reading at an offset taken from file_offset() beforehand.
inline constexpr char R_CLOSE[] =
    "close($self, /)\n--\n\n"
    "Close the tape file and return None.\n"
    "\n"
    "Reads raise RuntimeError afterwards until reopen(). A second close does\n"
    "nothing. Raises nothing.";

// A named pipe has no seekable position, hence the OSError; the value is meant for reopen() or
// start_offset.
inline constexpr char R_FILE_OFFSET[] =
    "file_offset($self, /)\n--\n\n"
    "Return the current file read position\n"
    "\n"
    "After a successful read this is a record boundary that reopen() can resume at.\n"
    "Raises RuntimeError \"file is not open\" after close(), and OSError for a file\n"
    "without a position (a named pipe).";

// Any offset of 0 or less means the start, so reopen(-5) reads from byte 0; the tables carry on,
// so definitions read before the reopen stay known.
inline constexpr char R_REOPEN[] =
    "reopen($self, offset, /)\n--\n\n"
    "Close and reopen the trace file at the given byte offset\n"
    "\n"
    "offset: byte offset to read from next (0 or less: the start). The string and\n"
    "intern tables and the counters carry on.\n"
    "Raises OSError when the tape cannot be opened or the offset cannot be sought to\n"
    "(the reader is then closed) and\n"
    "RuntimeError \"no path stored\" when the reader was never initialised.";

inline constexpr char R_EXIT[] = TARNWICK_EXIT_DOC("Close the reader");

// Writable and read-only settings alike are documented as attribute docs, with no signature line.
inline constexpr char R_READ_TIMEOUT[] =
    "Milliseconds a read at the end of the tape waits once for more bytes";
// Only successful reads count, so a short read at the tape's end leaves this unchanged.
inline constexpr char R_BYTES_READ[] = "Bytes consumed by successful reads since opening";
inline constexpr char R_MESSAGES_READ[] = "Records and values read";
inline constexpr char R_VERBOSE[] = "Trace the records read to standard error";

// ---- Binding and Binder ----

inline constexpr char BINDING[] =
    "Binding(handle)\n--\n\n"
    "An immutable handle that stands for a live object bound by a Binder.\n"
    "\n"
    "handle: an int, taken modulo 2**64. Bindings compare and hash by handle;\n"
    "int(binding) is the handle.\n"
    "Raises TypeError when handle is not an int.";

// Docstring of the read-only handle member in binding.cpp's member table.
inline constexpr char BINDING_HANDLE[] = "Opaque binding handle";

#define TARNWICK_BINDER_ARGS \
    "on_delete=None"

// Calling the binder returns obj unchanged when it is unbound, while lookup() returns None; the
// keep-alive path holds references to both the object and its Binding, which is why those objects
// are never reported.
inline constexpr char BINDER[] =
    "Binder(" TARNWICK_BINDER_ARGS ")\n--\n\n"
    "Gives live objects Binding handles and reports their deaths.\n"
    "\n"
    "binder(obj) returns obj's Binding, or obj itself when it is not bound.\n"
    "Instances of types registered with add_bind_support are watched through their\n"
    "deallocator, other objects through a weak reference; objects that accept\n"
    "neither are kept alive and never reported.\n"
    "\n"
    "on_delete: None, or called with the handle (an int) when a bound object dies.\n"
    "Raises TypeError \"on_delete must be callable or None\".";

// Expands to "__init__($self, /, on_delete=None)" plus the pointer to help(Binder).
inline constexpr char BINDER_INIT[] =
    TARNWICK_INIT_DOC("Binder", TARNWICK_BINDER_ARGS);

// Handles come from next_binding_handle, so they keep increasing across all binders; binding an
// already-bound object raises instead of returning the existing Binding.
inline constexpr char BINDER_BIND[] =
    "bind($self, obj, /)\n--\n\n"
    "Bind an object and return its handle\n"
    "\n"
    "obj: any object; returns a new Binding with a fresh handle.\n"
    "Raises RuntimeError \"object is already bound\", and TypeError when the type\n"
    "registered for obj cannot be patched.";

// For an unbound object this returns None, where calling the binder returns the object itself.
inline constexpr char BINDER_LOOKUP[] =
    "lookup($self, obj, /)\n--\n\n"
    "Return the bound handle for an object or None\n"
    "\n"
    "Raises nothing.";

// Assigning None removes the callback, as set_on_delete stores null for None.
inline constexpr char BINDER_ON_DELETE[] =
    "Delete callback\n\nNone or a callable; setting anything else raises TypeError.";

}  // namespace tarnwick_stream::doc
