// Program name, messages, the status line and the guarantee that output
// failures are seen.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "internal.h"
#include "kestrix.h"

namespace {

const char* program_name = "pcxconv";
bool quiet = false;

// Standard error is shared by every conversion: one writer at a time. A
// conversion whose collected messages overflowed holds it until it ends.
pthread_mutex_t stderr_lock = PTHREAD_MUTEX_INITIALIZER;

// The status line at the foot of standard error, when one is shown. The
// cursor stays at its end.
struct StatusLine {
    size_t length;  // 0: none shown
    char text[200];
};
StatusLine status = {0, {}};

// A program that waits for SIGPIPE in a thread of its own blocks it in the
// others; the signal a write raises stays with the thread that wrote, so
// it is passed on to the whole process, where the waiting thread sees it.
void pass_on_sigpipe() {
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGPIPE) == 1)
        kill(getpid(), SIGPIPE);
}

void write_all(const char* text, size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(STDERR_FILENO, text, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {  // nowhere to report it
            if (wrote < 0 && errno == EPIPE) pass_on_sigpipe();
            return;
        }
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

// Rubs out the status line, leaving the cursor at the start of its line;
// the caller holds stderr_lock. Spaces rather than a terminal's control
// sequence, which not every terminal knows.
void hide_status() {
    if (status.length == 0) return;
    char blank[sizeof status.text + 2];
    blank[0] = '\r';
    memset(blank + 1, ' ', status.length);
    blank[status.length + 1] = '\r';
    write_all(blank, status.length + 2);
}

void show_status() {
    write_all(status.text, status.length);
}

// Writes bytes below the status line; the caller holds stderr_lock.
void write_locked(const char* text, size_t length) {
    if (length == 0) return;
    hide_status();
    // Through the stream, so that what a program wrote to stderr itself
    // stays in order with the messages.
    fflush(stderr);
    write_all(text, length);
    show_status();
}

// Collected lines go to the conversion's sink where it has one.
bool to_sink(const PmConversion& conversion) {
    return conversion.sink.take != nullptr && conversion.running &&
           conversion.setup.collect_messages;
}

void write_held(PmConversion& conversion, bool last = false) {
    MessageBuffer& messages = conversion.messages;
    if (messages.length == 0) return;
    if (to_sink(conversion)) {
        conversion.sink.take(conversion.sink.context, conversion.message_text, messages.length,
                             last);
    } else if (messages.owns_stderr) {
        write_locked(conversion.message_text, messages.length);
    } else {
        pm_write_stderr(conversion.message_text, messages.length);
    }
    messages.length = 0;
}

// Adds a line to the buffer, writing out what it held first where the
// line doesn't fit: held lines in pieces that a pipe takes whole,
// collected ones by taking standard error for the rest of the conversion.
void append_line(PmConversion& conversion, const char* line, size_t length) {
    MessageBuffer& messages = conversion.messages;
    const bool collecting = conversion.running && conversion.setup.collect_messages;
    const size_t room = collecting ? collected_messages_size : held_piece;
    if (messages.length + length > room) {
        if (collecting && !messages.owns_stderr && !to_sink(conversion)) {
            pthread_mutex_lock(&stderr_lock);
            messages.owns_stderr = true;
        }
        write_held(conversion);
    }
    if (length > room) {  // a line longer than the buffer goes out alone
        if (to_sink(conversion))
            conversion.sink.take(conversion.sink.context, line, length, false);
        else if (messages.owns_stderr)
            write_locked(line, length);
        else
            pm_write_stderr(line, length);
        return;
    }
    memcpy(conversion.message_text + messages.length, line, length);
    messages.length += length;
}

// Appends bytes to a line being built, as many as there is room for.
struct LineOut {
    char* text;
    size_t room;  // one byte stays free for the newline
    size_t used;

    void put(const char* bytes, size_t count) {
        count = count < room - 1 - used ? count : room - 1 - used;
        memcpy(text + used, bytes, count);
        used += count;
    }

    // Control characters and backslashes as C escapes; a UTF-8 C1 control
    // (0xC2 and 0x80 to 0x9F) is two escaped bytes.
    void put_escaped(const char* bytes, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const auto byte = static_cast<unsigned char>(bytes[k]);
            const bool c1 = byte == 0xC2 && k + 1 < count &&
                            static_cast<unsigned char>(bytes[k + 1]) >= 0x80 &&
                            static_cast<unsigned char>(bytes[k + 1]) <= 0x9F;
            if (c1) {
                char escaped[16];
                snprintf(escaped, sizeof escaped, "\\xc2\\x%02x",
                         static_cast<unsigned char>(bytes[++k]));
                put(escaped, 8);
            } else if (byte == '\n') {
                put("\\n", 2);
            } else if (byte == '\t') {
                put("\\t", 2);
            } else if (byte == '\r') {
                put("\\r", 2);
            } else if (byte == '\\') {
                put("\\\\", 2);
            } else if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                put(escaped, 4);
            } else {
                put(bytes + k, 1);
            }
        }
    }
};

// The longest label an escaped line shows whole: a name longer than the
// system lets a path be can't name a file that opens anyway.
constexpr size_t escaped_label_room = 4 * 4096;

// A whole line, its newline included, collected or written as the
// conversion has it.
void put_line(PmConversion& conversion, const char* text, size_t length) {
    if ((conversion.running && conversion.setup.collect_messages) || conversion.messages.holding) {
        append_line(conversion, text, length);
    } else {
        // One write per line, so that lines never interleave.
        pm_write_stderr(text, length);
    }
}

void put_lines(PmConversion& conversion, const char* line, size_t name_length, const char* text,
               const char* text_end, const char* label, bool escaped);

// Gives every line of the text the program's prefix and the conversion's
// label, or, where the conversion escapes its text, makes it one line.
// The text is cut where one line of "NAME: text" would pass 1022
// characters, whatever the label, before any escaping.
__attribute__((format(printf, 1, 0))) void vmessage(const char* format, va_list args) {
    char line[pm_message_line_size];
    const int head = snprintf(line, sizeof line, "%s: ", program_name);
    const size_t name_length = head < 0 || head >= static_cast<int>(sizeof line) ? 0 : head;
    vsnprintf(line + name_length, sizeof line - name_length, format, args);
    size_t length = strlen(line);
    if (length + 1 >= sizeof line) length = sizeof line - 2;
    const char* text = line + name_length;
    const char* const text_end = line + length;

    PmConversion& conversion = pm_current();
    const char* label = conversion.running ? conversion.setup.label : nullptr;
    const bool escaped = conversion.running && conversion.setup.escape_text;
    if (label == nullptr && !escaped && memchr(text, '\n', text_end - text) == nullptr) {
        // Most messages: one line with nothing to add, sent as formatted,
        // so that the buffer below (most of this call's stack) is never
        // touched, which a small file's run would pay in page faults.
        line[length] = '\n';
        put_line(conversion, line, length + 1);
        return;
    }
    put_lines(conversion, line, name_length, text, text_end, label, escaped);
}

[[noreturn]] __attribute__((format(printf, 2, 0))) void fail_with(int kind, const char* format,
                                                                  va_list args) {
    va_list copy;
    va_copy(copy, args);
    const bool kept = pm_keep_failure(kind, format, copy);
    va_end(copy);
    if (!kept) {
        pm_message_release();
        vmessage(format, args);
    }
    pm_fail();
}

// vmessage of a message that --quiet doesn't silence.
__attribute__((format(printf, 1, 2))) void message_even_if_quiet(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
}

// The rest of vmessage: each line of the text built with the prefix, the
// label and any escapes.
__attribute__((noinline)) void put_lines(PmConversion& conversion, const char* line,
                                         size_t name_length, const char* text,
                                         const char* text_end, const char* label, bool escaped) {
    char out[4 * pm_message_line_size + escaped_label_room + 16];
    for (;;) {
        const char* newline =
            escaped ? nullptr : static_cast<const char*>(memchr(text, '\n', text_end - text));
        const char* piece_end = newline ? newline : text_end;
        LineOut built = {out, escaped ? sizeof out : pm_message_line_size + 4096 + 16, 0};
        built.put(line, name_length);
        const auto put = [&](const char* bytes, size_t count) {
            if (escaped)
                built.put_escaped(bytes, count);
            else
                built.put(bytes, count);
        };
        if (label) {
            put(label, strlen(label));
            built.put(": ", 2);
        }
        put(text, static_cast<size_t>(piece_end - text));
        out[built.used++] = '\n';
        put_line(conversion, out, built.used);
        if (!newline) break;
        text = newline + 1;
    }
}

}  // namespace

void pm_set_program_name(const char* name) {
    program_name = name;
}

const char* pm_program_name() {
    return program_name;
}

void pm_set_quiet(bool on) {
    quiet = on;
}

bool pm_is_quiet() {
    return quiet;
}

void pm_write_stderr(const char* text, size_t length) {
    pthread_mutex_lock(&stderr_lock);
    write_locked(text, length);
    pthread_mutex_unlock(&stderr_lock);
}

bool pm_trace_shown() {
    const PmConversion& conversion = pm_current();
    return !conversion.running || !conversion.setup.hide_trace;
}

void pm_message_hold() {
    pm_current().messages.holding = true;
}

void pm_message_release() {
    PmConversion& conversion = pm_current();
    conversion.messages.holding = false;
    // Collected messages wait for the end of the conversion.
    if (!(conversion.running && conversion.setup.collect_messages)) write_held(conversion);
}

void pm_write_messages(const char* text, size_t length) {
    pm_write_stderr(text, length);
}

void pm_end_messages(PmConversion& conversion) {
    MessageBuffer& messages = conversion.messages;
    write_held(conversion, true);
    messages.holding = false;
    if (messages.owns_stderr) {
        messages.owns_stderr = false;
        pthread_mutex_unlock(&stderr_lock);
    }
}

void pm_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fail_with(0, format, args);
}

void pm_error_of_kind(int kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fail_with(kind, format, args);
}

void pm_error_with_hint(const char* hint, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (pm_keep_failure(0, format, args)) pm_fail();
    va_end(args);
    pm_message_release();
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
    message_even_if_quiet("%s", hint);
    pm_fail();
}

void pm_message(const char* format, ...) {
    if (pm_current().muted) return;
    va_list args;
    va_start(args, format);
    const bool hooked = pm_to_hook(0, format, args);
    va_end(args);
    if (hooked || quiet) return;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
}

void pm_message_of_kind(int kind, const char* format, ...) {
    if (pm_current().muted) return;
    va_list args;
    va_start(args, format);
    const bool hooked = pm_to_hook(kind, format, args);
    va_end(args);
    if (hooked || quiet) return;
    va_start(args, format);
    vmessage(format, args);
    va_end(args);
}

void pm_status(const char* format, ...) {
    StatusLine next;
    const int head = snprintf(next.text, sizeof next.text, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    vsnprintf(next.text + head, sizeof next.text - head, format, args);
    va_end(args);
    next.length = strlen(next.text);
    pthread_mutex_lock(&stderr_lock);
    hide_status();
    status = next;
    show_status();
    pthread_mutex_unlock(&stderr_lock);
}

void pm_status_clear() {
    pthread_mutex_lock(&stderr_lock);
    hide_status();
    status.length = 0;
    pthread_mutex_unlock(&stderr_lock);
}

void pm_output_error(int error) {
    // A reader that went away early ends the program quietly, as filters do.
    if (error == EPIPE) pm_fail();
    const char* name = pm_current().setup.output_name;
    pm_error("error writing %s: %s", name ? name : "standard output", strerror(error));
}
