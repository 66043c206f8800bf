#include "log/log.h"

#include "common/clock.h"
#include "common/service_flags.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t STREAM_BUFFER_SIZE = 64 * 1024;
constexpr size_t MESSAGE_SIZE = 16384;
constexpr int64_t OLD_ROTATION_AGE_S = 30 * 86400;
// Requests and deployments are logged: whatever the umask, only root and the group the
// administrator gives the directory can read them (the umask may narrow these further).
constexpr mode_t LOG_DIRECTORY_MODE = 0750;
constexpr mode_t LOG_FILE_MODE = 0640;

struct logger {
    std::mutex mutex;
    std::atomic<uint8_t> threshold{LOG_LEVEL_INFO};
    bool to_syslog = false;
    bool to_stdout = false;
    // Standard output is the journal's stream: each line there starts with its priority.
    bool stdout_to_journal = false;
    bool syslog_open = false;
    std::string path;
    FILE* file = nullptr;
    // Second of the last write, or the file's modification time just after opening. It decides
    // both whether a rotation is due and which date the rotated file gets.
    int64_t last_write = 0;
    std::atomic<bool> dirty{false};
    // setvbuf keeps using the buffer it is given for the life of the stream, so both buffers live
    // in this static object. There is one for the file, so the old stream must be closed before a
    // new one is opened.
    char file_buffer[STREAM_BUFFER_SIZE];
    char stdout_buffer[STREAM_BUFFER_SIZE];
};

logger the_log;

// This table and the two below are indexed by level, 0 to 6, and must stay the same length and in
// the same order.
const char* const LONG_NAMES[] = {"Error", "Warn", "Info", "Debug", "Debug1", "Trace", "Dump"};
const char* const SHORT_NAMES[] = {"ERR", "WAR", "INF", "DBG0", "DBG1", "DBG2", "DBG3"};
const int SYSLOG_PRIORITIES[] = {LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG};

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void make_directory_of(const std::string& path)
{
    std::string dir = directory_of(path);
    if (!dir.empty())
        mkdir(dir.c_str(), LOG_DIRECTORY_MODE);
}

// A new file gets LOG_FILE_MODE, narrowed further by the umask, never widened by it. (The
// umask itself is left alone: it is the whole process's, and other threads create files.)
int create_private(const char* path, int flags)
{
    return open(path, flags | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
}

// A stream over `fd` (which it then owns); nullptr, with `fd` closed, on failure.
FILE* stream_of(int fd, const char* mode)
{
    FILE* f = fd < 0 ? nullptr : fdopen(fd, mode);
    if (!f && fd >= 0)
        close(fd);
    return f;
}

// Opens the log file for appending with its own buffer; nullptr on failure. An existing
// path is opened as it is (a device or a link given as the log path keeps working).
FILE* open_log_file(const std::string& path)
{
    make_directory_of(path);
    FILE* f = stream_of(create_private(path.c_str(), O_RDWR | O_APPEND), "a+b");
    if (f)
        setvbuf(f, the_log.file_buffer, _IOFBF, sizeof the_log.file_buffer);
    return f;
}

struct path_parts {
    std::string directory; // before the last "/"
    std::string base;      // file name up to its last "."
    std::string extension; // after that "."; empty when the file name has no "."
    bool has_extension = false;
};

// The extension is taken from the file name, never from a directory name, so a rotated
// file always stays beside the log file.
path_parts split_path(const std::string& path)
{
    path_parts parts;
    size_t slash = path.rfind('/');
    size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (slash != std::string::npos)
        parts.directory = path.substr(0, slash);
    // A dot before the file name belongs to a directory: in "/a.b/client" the dot is at 2 and the
    // name starts at 5, so there is no extension.
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot >= name_start) {
        // `base` keeps the directory in front: "/var/log/client.log" gives "/var/log/client".
        // log_rotated_name relies on that to build a full path, and log_remove_old_rotations cuts
        // the directory off again.
        parts.base = path.substr(0, dot);
        parts.extension = path.substr(dot + 1);
        parts.has_extension = true;
    } else {
        parts.base = path;
    }
    return parts;
}

// Makes a file name match itself literally in fnmatch: "a[1]" becomes "a\[1\]", which no longer
// reads as a character set.
std::string glob_escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Opens `path` read-only, never through a symbolic link; nullptr on failure.
FILE* open_no_link(const std::string& path)
{
    return stream_of(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), "rb");
}

// Creates `path` as a new file of its own: whatever already has that name, a symbolic
// link planted there included, makes this fail instead of being written through.
FILE* create_exclusive(const std::string& path)
{
    return stream_of(create_private(path.c_str(), O_WRONLY | O_EXCL | O_NOFOLLOW), "wb");
}

// gzip-compresses `source` into `target`. False on any failure, with `target` removed.
// When the target name is taken the source stays uncompressed.
bool gzip_file(const std::string& source, const std::string& target)
{
    FILE* in = open_no_link(source);
    if (!in)
        return true; // nothing to compress: not a compression failure
    FILE* out = create_exclusive(target);
    if (!out) {
        std::fclose(in);
        return true;
    }
    z_stream zs{};
    bool ok = deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    bool stream_open = ok;
    unsigned char inbuf[16384];
    unsigned char outbuf[16384];
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        size_t n = std::fread(inbuf, 1, sizeof inbuf, in);
        if (std::ferror(in)) {
            ok = false;
            break;
        }
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = inbuf;
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = outbuf;
            zs.avail_out = sizeof outbuf;
            if (deflate(&zs, flush) == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            size_t have = sizeof outbuf - zs.avail_out;
            if (std::fwrite(outbuf, 1, have, out) != have) {
                ok = false;
                break;
            }
        } while (zs.avail_out == 0);
    }
    if (stream_open)
        deflateEnd(&zs);
    std::fclose(in);
    if (std::fclose(out) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "Failed to compress log file\n");
        std::remove(target.c_str());
        return false;
    }
    std::remove(source.c_str());
    return true;
}

// The local calendar date as one number (year and day of the year), so the same day of
// another year is another date.
int local_date(int64_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    localtime_r(&tt, &tm);
    return tm.tm_year * 1000 + tm.tm_yday;
}

// Only a file of the log's own is rotated. A path that names a device, a pipe or a
// symbolic link (/dev/null, /dev/stderr, a collector's FIFO) is written to and left as it
// is: renaming it would move the device node or the link away, not a day of log, and
// put a plain file in its place.
bool rotatable(const std::string& path)
{
    // lstat does not follow a symbolic link, so a link to a regular file is still seen as a link
    // and refused.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Called under the mutex with the file open.
void rotate_if_due(int64_t now)
{
    if (local_date(now) == local_date(the_log.last_write) || !rotatable(the_log.path)) {
        the_log.last_write = now;
        return;
    }
    std::fclose(the_log.file);
    the_log.file = nullptr;

    std::string rotated = log_rotated_name(the_log.path, the_log.last_write);
    if (std::rename(the_log.path.c_str(), rotated.c_str()) != 0)
        std::fprintf(stderr, "Failed to rename log file '%s' --> %s: %s\n", the_log.path.c_str(),
                     rotated.c_str(), std::strerror(errno));
    else
        gzip_file(rotated, rotated + ".gz");

    the_log.file = open_log_file(the_log.path);
    if (!the_log.file)
        std::fprintf(stderr, "Failed to open log file '%s': %s\n", the_log.path.c_str(),
                     std::strerror(errno));
    log_remove_old_rotations(the_log.path, now);
    the_log.last_write = now;
}

// Called under the mutex: a log file deleted or moved away is created again.
void reopen_if_gone()
{
    struct stat st;
    if (stat(the_log.path.c_str(), &st) == 0)
        return;
    // The old stream still refers to the removed or moved file, and it must release the shared
    // buffer before the new one takes it.
    std::fclose(the_log.file);
    the_log.file = open_log_file(the_log.path);
    if (!the_log.file)
        std::fprintf(stderr, "Failed to open log file '%s': %s\n", the_log.path.c_str(),
                     std::strerror(errno));
}

bool is_control(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// Writes the control characters of `message` from `first` on as escapes ("\n", "\r",
// "\t", "\xHH"), cutting the result to the message buffer as formatting does, never
// inside an escape. A newline that ends the format is the line's own and stays.
void escape_controls(char* message, char* first, const char* format)
{
    size_t format_length = std::strlen(format);
    bool keep_final_newline = format_length > 0 && format[format_length - 1] == '\n';
    size_t room = MESSAGE_SIZE - 1 - static_cast<size_t>(first - message);
    char escaped[MESSAGE_SIZE];
    size_t n = 0;
    for (const char* p = first; *p; ++p) {
        char form[5] = {*p, 0};
        if (is_control(*p) && !(keep_final_newline && *p == '\n' && p[1] == 0)) {
            switch (*p) {
            case '\n': std::memcpy(form, "\\n", 3); break;
            case '\r': std::memcpy(form, "\\r", 3); break;
            case '\t': std::memcpy(form, "\\t", 3); break;
            default: std::snprintf(form, sizeof form, "\\x%02x", static_cast<unsigned char>(*p)); break;
            }
        }
        size_t form_length = std::strlen(form);
        if (n + form_length > room)
            break;
        std::memcpy(escaped + n, form, form_length);
        n += form_length;
    }
    std::memcpy(first, escaped, n);
    first[n] = 0;
}

// True when a byte of `text[0, length)` is a control character. Every line written passes
// here, so the bytes are tested eight at a time: a byte below 0x20 or equal to 0x7f sets
// the high bit of its lane in `found` (bytes from 0x80 on, as in UTF-8, never do).
bool has_control(const char* text, size_t length)
{
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGHS = 0x8080808080808080ULL;
    uint64_t found = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t x;
        std::memcpy(&x, text + i, 8);
        uint64_t del = x ^ (0x7f * ONES);
        found |= ((x - 0x20 * ONES) & ~x & HIGHS) | ((del - ONES) & ~del & HIGHS);
    }
    for (; i < length; ++i)
        found |= is_control(text[i]) ? 1 : 0;
    return found != 0;
}

// Values from a client or a gateway (a site id, a search domain, a request) reach log
// lines inside messages; a newline among them would start a line of its own that looks
// like the service's. No message of the service's own holds a control character except
// a format's final newline, so escaping the formatted message keeps those texts as they
// are. `length` is what formatting wrote; the message is copied only when it holds a
// control character.
void escape_message(char* message, size_t length, const char* format)
{
    if (!has_control(message, length))
        return;
    char* first = message;
    while (*first && !is_control(*first))
        ++first;
    if (*first)
        escape_controls(message, first, format);
}

// systemd names the stream it connected to the journal in JOURNAL_STREAM as
// "<device>:<inode>" (decimal); output passed on through a pipe or redirected elsewhere
// is another stream, and there a prefix would be noise.
bool is_journal_stream(int fd)
{
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat st;
    if (!named || fstat(fd, &st) != 0)
        return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) != 2)
        return false;
    return device == static_cast<unsigned long long>(st.st_dev) &&
           inode == static_cast<unsigned long long>(st.st_ino);
}

} // namespace

// Puts the local date of `when` before the extension: "/var/log/client.log" becomes
// "/var/log/client-2024-03-05.log", and "/var/log/client" becomes "/var/log/client-2024-03-05".
std::string log_rotated_name(const std::string& path, int64_t when)
{
    path_parts parts = split_path(path);
    time_t tt = static_cast<time_t>(when);
    struct tm tm;
    localtime_r(&tt, &tm);
    char buf[4096];
    std::snprintf(buf, 4093, "%s-%d-%02d-%02d%s%s", parts.base.c_str(), tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, parts.has_extension ? "." : "", parts.extension.c_str());
    return buf;
}

void log_remove_old_rotations(const std::string& path, int64_t now)
{
    path_parts parts = split_path(path);
    if (parts.directory.empty() || !parts.has_extension)
        return;
    std::string name_base = parts.base.substr(parts.directory.size() + 1);
    std::string pattern = glob_escape(name_base) + "-*" + glob_escape(parts.extension) + "*";
    // Logging never throws: the error_code forms of the iteration stop at a read error
    // instead of throwing from inside a log line (often a C callback).
    std::error_code ec;
    std::error_code remove_ec;
    for (std::filesystem::directory_iterator it(parts.directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0)
            continue;
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Whole days of age, as find's -mtime counts them: "+30" means 31 days or more.
        int64_t age_days = (now - static_cast<int64_t>(st.st_mtime)) / 86400;
        if (age_days > OLD_ROTATION_AGE_S / 86400)
            std::filesystem::remove(entry.path(), remove_ec);
    }
}

void log_open(int verbosity, const std::string& path, uint32_t service_flags)
{
    the_log.to_syslog = (service_flags & FLAG_SYSLOG) != 0;
    the_log.to_stdout = (service_flags & FLAG_STDOUT) != 0;
    if (the_log.to_syslog) {
        openlog("corvanedriver", LOG_NDELAY | LOG_PID, LOG_DAEMON);
        the_log.syslog_open = true;
    }
    if (the_log.to_stdout)
        setvbuf(stdout, the_log.stdout_buffer, _IOFBF, sizeof the_log.stdout_buffer);
    the_log.stdout_to_journal = the_log.to_stdout && is_journal_stream(STDOUT_FILENO);
    int64_t now = now_s();
    the_log.last_write = now;
    if (!path.empty()) {
        the_log.path = path;
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            the_log.last_write = st.st_mtime;
        the_log.file = open_log_file(path);
    }
    the_log.threshold = static_cast<uint8_t>(verbosity < 0 ? 0 : (verbosity > 6 ? 6 : verbosity));
    if (!the_log.path.empty())
        log_remove_old_rotations(the_log.path, now);
}

void log_vwrite(uint8_t level, const char* format, va_list args)
{
    if (level > the_log.threshold.load(std::memory_order_relaxed))
        return;
    char message[MESSAGE_SIZE];
    int formatted = std::vsnprintf(message, sizeof message, format, args);
    if (formatted < 0)
        message[0] = 0;
    size_t length = formatted < 0 ? 0 : std::min(static_cast<size_t>(formatted), sizeof message - 1);
    escape_message(message, length, format);

    if (the_log.to_syslog)
        syslog(SYSLOG_PRIORITIES[level], "%s", message);

    std::lock_guard<std::mutex> lock(the_log.mutex);
    if (!the_log.file && !the_log.to_stdout)
        return;

    int64_t us = now_us();
    time_t secs = static_cast<time_t>(us / 1000000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    unsigned millis = static_cast<unsigned>((us % 1000000) / 1000);
    const char* name = log_level_name(level, true);

    if (the_log.file) {
        reopen_if_gone();
        if (the_log.file)
            rotate_if_due(us / 1000000);
        if (the_log.file) {
            std::fprintf(the_log.file, "[%s.%03uZ] %s : %s\n", stamp, millis, name, message);
            the_log.dirty = true;
        }
    }
    if (the_log.to_stdout) {
        // The journal reads a leading "<N>" as the line's syslog priority and drops it.
        if (the_log.stdout_to_journal)
            std::fprintf(stdout, "<%d>", SYSLOG_PRIORITIES[level]);
        std::fprintf(stdout, "[%s.%03uZ] %s : %s\n", stamp, millis, name, message);
        the_log.dirty = true;
    }
}

void log_write(uint8_t level, const char* format, ...)
{
    // Tested here as well as in log_vwrite, so a suppressed message costs little more than one
    // atomic read.
    if (level > the_log.threshold.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    log_vwrite(level, format, args);
    va_end(args);
}

void log_flush()
{
    // The mark is cleared before flushing. A line written in between sets it again, which at worst
    // costs one extra flush; cleared afterwards, the mark for such a line could be lost.
    if (!the_log.dirty.exchange(false))
        return;
    std::lock_guard<std::mutex> lock(the_log.mutex);
    if (the_log.file)
        std::fflush(the_log.file);
    if (the_log.to_stdout)
        std::fflush(stdout);
}

void log_close()
{
    std::lock_guard<std::mutex> lock(the_log.mutex);
    if (the_log.syslog_open) {
        closelog();
        the_log.syslog_open = false;
    }
    if (the_log.file) {
        std::fclose(the_log.file);
        the_log.file = nullptr;
    }
    if (the_log.to_stdout) {
        std::fflush(stdout);
        // The stdout buffer belongs to the logger; give stdout back its own.
        setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    the_log.to_stdout = false;
    the_log.stdout_to_journal = false;
    the_log.to_syslog = false;
    the_log.path.clear();
    the_log.threshold = LOG_LEVEL_INFO;
}

// Changes the level only while it is still the default, so another level chosen at log_open, or by
// an earlier call, wins.
void log_set_level(uint8_t level)
{
    if (the_log.threshold.load() == LOG_LEVEL_INFO)
        the_log.threshold = level > 6 ? 6 : level;
}

uint8_t log_threshold()
{
    return the_log.threshold.load();
}

const char* log_level_name(uint8_t level, bool long_name)
{
    if (level > 6)
        return "UNKNOWN";
    return long_name ? LONG_NAMES[level] : SHORT_NAMES[level];
}

// Maps another component's level numbers to those of this log and passes the text on. Text beyond
// 1023 characters is cut.
void component_log(int component_level, const char* format, va_list args)
{
    uint8_t level;
    switch (component_level) {
    case 0: level = LOG_LEVEL_ERROR; break;
    case 1: level = LOG_LEVEL_WARN; break;
    case 2: level = LOG_LEVEL_INFO; break;
    case 3: level = LOG_LEVEL_DEBUG1; break;
    default: level = LOG_LEVEL_DEBUG; break;
    }
    char text[1024];
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        std::snprintf(text, sizeof text, "snprintf failed");
    // The text is already formatted, so it goes through "%s"; used as a format, any percent sign
    // in it would be interpreted a second time.
    log_write(level, "%s", text);
}
