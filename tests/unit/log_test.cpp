/*
 * Runs the logger on a settable clock against files in a temporary directory and judges it by what
 * ends up on disk. Most tests set the wall clock, open the log, write lines, often move the clock
 * a day ahead, then flush and compare the files. Between them they cover line format, level
 * thresholds, daily rotation with compression, removal of old rotations, escaping of control
 * characters and file modes. The logger and the clock are shared by the whole process, so the log
 * is closed after use and the fixture puts the real clock back. One test also arms a replacement
 * readdir to make directory reading fail part-way.
 */
#include "common/clock.h"
#include "log/log.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

// A directory that fails to read part-way (an I/O error, a directory removed under a
// network mount): while armed on this thread, readdir fails with EIO once it has given one
// entry other than "." and "..". The test binary's definition takes the place of the C
// library's for every caller, the standard library's directory iteration included.
namespace {
thread_local bool readdir_fails_after_first_entry = false;
// Stays set once an entry was given, so it has to be lowered before each new arming.
thread_local bool readdir_gave_entry = false;
} // namespace

extern "C" struct dirent* readdir(DIR* dir) noexcept
{
    using readdir_fn = struct dirent* (*)(DIR*);
    // RTLD_NEXT looks for the definition after this one, the C library's; looking the name up in
    // the usual order would find this function again and recurse without end.
    static readdir_fn real = reinterpret_cast<readdir_fn>(dlsym(RTLD_NEXT, "readdir"));
    if (readdir_fails_after_first_entry && readdir_gave_entry) {
        // A null return alone means the end of the directory. Only a changed errno tells the
        // caller that reading failed.
        errno = EIO;
        return nullptr;
    }
    struct dirent* entry = real(dir);
    // The two dot entries do not count, so at least one real entry is handed out before the
    // failure, as with a directory that breaks off midway.
    if (readdir_fails_after_first_entry && entry && std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0)
        readdir_gave_entry = true;
    return entry;
}

namespace {

// Local noon of the given date, so day arithmetic never crosses a day boundary by accident.
int64_t local_noon(int year, int month, int day)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // A negative value has mktime work out whether summer time applies. A day of 86400 seconds
    // added to noon lands between 11:00 and 13:00 of the next date, even across a one-hour change.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

void set_mtime(const std::string& path, int64_t when)
{
    // The first element is the access time and the second the modification time. The logger dates
    // an existing file by the latter, so this makes a file look as if last written on a given day.
    struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
    utimes(path.c_str(), times);
}

std::string gunzip(const std::string& path)
{
    // The path is placed between single quotes for the shell, so it must not contain one itself.
    std::string command = "gzip -dc '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class LogFile : public ::testing::Test {
  protected:
    void TearDown() override
    {
        // Runs before the members are destroyed, so the log is closed while its temporary
        // directory still exists.
        log_close();
        clock_use_real();
    }
    void open_at(int64_t when, int verbosity = 2)
    {
        // The clock takes microseconds and is set before the log is opened, so opening already
        // happens on the wanted day. The default verbosity of 2 lets Info through and holds Debug
        // back.
        clock_set_wall_us(when * 1000000);
        log_open(verbosity, path, 0);
    }
    // One line on `day1`, then one on the next day, which rotates the first.
    void log_two_days(int64_t day1)
    {
        open_at(day1);
        log_write(LOG_LEVEL_INFO, "first day");
        clock_set_wall_us((day1 + 86400) * 1000000);
        log_write(LOG_LEVEL_INFO, "second day");
    }
    std::string contents() const
    {
        // Lines the logger still holds would be missing from the file without the flush.
        log_flush();
        return read_file(path);
    }

    temp_dir dir;
    // Built from dir, which must therefore be declared first. It is not const, since some tests
    // choose another name before opening the log.
    std::string path = dir.file("corvanedriver.log");
};

TEST_F(LogFile, LineFormat)
{
    open_at(local_noon(2020, 1, 28));
    // The file shows milliseconds only: 042123 microseconds come out as .042.
    clock_set_wall_us(1580209033042123); // 2020-01-28T10:57:13.042123Z
    log_write(LOG_LEVEL_INFO, "Starting %s", "event loop");
    EXPECT_EQ(contents(), "[2020-01-28T10:57:13.042Z] Info : Starting event loop\n");
}

TEST_F(LogFile, ThresholdAndLevelChange)
{
    open_at(local_noon(2020, 1, 28));
    log_write(LOG_LEVEL_DEBUG, "hidden %s", "debug");
    log_set_level(LOG_LEVEL_DEBUG);
    EXPECT_EQ(log_threshold(), LOG_LEVEL_DEBUG);
    log_write(LOG_LEVEL_DEBUG, "shown");
    log_set_level(LOG_LEVEL_INFO); // only the first change from the default counts
    EXPECT_EQ(log_threshold(), LOG_LEVEL_DEBUG);
    log_write(LOG_LEVEL_DUMP, "hidden dump");
    std::string text = contents();
    // One search covers both the debug line from before the change and the dump line after it,
    // since each contains this word.
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("] Debug : shown\n"), std::string::npos);
}

TEST(LogLevels, VerbosityClampsAndCommandLineLevelWins)
{
    struct {
        int verbosity;
        uint8_t threshold_after_set_debug;
    } cases[] = {{9, 6}, {0, 0}, {2, 3}, {3, 3}};
    for (auto c : cases) {
        log_open(c.verbosity, "", 0);
        log_set_level(LOG_LEVEL_DEBUG);
        EXPECT_EQ(log_threshold(), c.threshold_after_set_debug) << c.verbosity;
        // There is no fixture here to close the log, so each case does it before the next one
        // opens it.
        log_close();
    }
}

TEST(LogLevels, Names)
{
    // The short names count the debug levels from zero, so Debug is DBG0 and Trace is DBG2. Level
    // 7 lies past the last real one and gives UNKNOWN in both lists.
    const char* long_names[] = {"Error", "Warn", "Info", "Debug", "Debug1", "Trace", "Dump", "UNKNOWN"};
    const char* short_names[] = {"ERR", "WAR", "INF", "DBG0", "DBG1", "DBG2", "DBG3", "UNKNOWN"};
    for (uint8_t level = 0; level < 8; ++level) {
        EXPECT_STREQ(log_level_name(level, true), long_names[level]);
        EXPECT_STREQ(log_level_name(level, false), short_names[level]);
    }
}

// component_log takes a va_list, so this wrapper lets the tests call it with ordinary arguments.
void component(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    component_log(level, format, args);
    va_end(args);
}

TEST_F(LogFile, ComponentLevelsAreMapped)
{
    // Verbosity 6 lets every level into the file, so a missing line means a wrong name and not a
    // filtered message.
    open_at(local_noon(2020, 1, 28), 6);
    struct {
        int component_level;
        const char* name;
    } cases[] = {{0, "Error"}, {1, "Warn"}, {2, "Info"}, {3, "Debug1"}, {4, "Debug"}, {7, "Debug"}};
    for (auto c : cases)
        component(c.component_level, "component %d", c.component_level);
    std::string text = contents();
    for (auto c : cases) {
        std::string line =
            std::string("] ") + c.name + " : component " + std::to_string(c.component_level) + "\n";
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(LogFile, FirstLineOfNewDayRotatesAndCompresses)
{
    int64_t day1 = local_noon(2020, 1, 28);
    open_at(day1);
    log_write(LOG_LEVEL_INFO, "first day");
    // Taken before the clock moves, because the next write empties these lines out of the live
    // file.
    std::string day1_bytes = contents();

    clock_set_wall_us((day1 + 86400) * 1000000);
    // The write sets off the rotation, not the clock. The old file is moved away first, so this
    // line opens the new one.
    log_write(LOG_LEVEL_INFO, "second day");
    log_flush();

    std::string rotated = dir.file("corvanedriver-2020-01-28.log");
    // The plain renamed file is only a step on the way and must be gone once its .gz exists.
    EXPECT_FALSE(std::filesystem::exists(rotated));
    ASSERT_TRUE(std::filesystem::exists(rotated + ".gz"));
    EXPECT_EQ(gunzip(rotated + ".gz"), day1_bytes);
    std::string today = read_file(path);
    EXPECT_EQ(today.find("first day"), std::string::npos);
    EXPECT_NE(today.find("second day"), std::string::npos);
}

// Rotation is due when the local date changed, the year included.
TEST_F(LogFile, RotationComparesTheWholeDate)
{
    struct {
        const char* what;
        int64_t last_written;
        int64_t now;
        const char* rotated; // nullptr: no rotation
    } cases[] = {
        {"later the same day", local_noon(2020, 1, 28), local_noon(2020, 1, 28) + 3600, nullptr},
        {"the next day", local_noon(2020, 1, 28), local_noon(2020, 1, 29), "corvanedriver-2020-01-28.log.gz"},
        {"the same day a year later", local_noon(2020, 1, 28), local_noon(2021, 1, 28),
         "corvanedriver-2020-01-28.log.gz"},
        // Day 60 of both years, the leap day of 2020 and 1 March of 2021.
        {"the same day of the year a year later", local_noon(2020, 2, 29), local_noon(2021, 3, 1),
         "corvanedriver-2020-02-29.log.gz"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with an empty directory, so a rotation left by the previous case cannot
        // satisfy this one.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
        write_file(path, "old line\n");
        // The file was written by the test itself, so its modification time is all the logger has
        // to learn the old date from.
        set_mtime(path, c.last_written);
        open_at(c.now);
        log_write(LOG_LEVEL_INFO, "new line");
        std::string live = contents();
        log_close();
        EXPECT_NE(live.find("new line"), std::string::npos);
        if (c.rotated) {
            EXPECT_EQ(live.find("old line"), std::string::npos) << live;
            EXPECT_EQ(gunzip(dir.file(c.rotated)), "old line\n");
        } else {
            EXPECT_NE(live.find("old line"), std::string::npos);
        }
    }
}

TEST_F(LogFile, OldFileRotatesUnderItsOwnDateAndQuietDaysLeaveNoFile)
{
    write_file(path, "from an earlier run\n");
    set_mtime(path, local_noon(2020, 1, 20));
    open_at(local_noon(2020, 1, 28));
    log_write(LOG_LEVEL_INFO, "after a week of silence");
    log_flush();
    // The name carries 20 January, when the file was last written, and not the 27th, the day
    // before the new line.
    EXPECT_EQ(gunzip(dir.file("corvanedriver-2020-01-20.log.gz")), "from an earlier run\n");
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        files++;
    }
    EXPECT_EQ(files, 2u); // the live file and the one rotation
}

TEST_F(LogFile, PathWithoutExtensionRotatesToDatedName)
{
    // Must be changed before open_at, which hands the path to the logger.
    path = dir.file("servicelog");
    int64_t day1 = local_noon(2021, 3, 5);
    open_at(day1);
    log_write(LOG_LEVEL_INFO, "x");
    clock_set_wall_us((day1 + 86400) * 1000000);
    log_write(LOG_LEVEL_INFO, "y");
    log_flush();
    // With no extension to stand before, the date goes at the end of the name, followed by .gz.
    EXPECT_TRUE(std::filesystem::exists(dir.file("servicelog-2021-03-05.gz")));
}

// A log path that is not a file of its own keeps what it is across a change of day, and
// nothing is renamed or compressed beside it.
TEST_F(LogFile, DeviceOrLinkIsNeverRotated)
{
    struct node {
        const char* what;
        mode_t type;
        std::function<bool(const std::string&)> make;
    };
    const std::string target = dir.file("elsewhere.txt");
    const node nodes[] = {
        {"a device, as /dev/null is", S_IFCHR,
         [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
        {"a symbolic link to a file", S_IFLNK,
         [&](const std::string& p) {
             write_file(target, "");
             return symlink(target.c_str(), p.c_str()) == 0;
         }},
    };
    int64_t day1 = local_noon(2020, 1, 28);
    for (const node& n : nodes) {
        SCOPED_TRACE(n.what);
        std::filesystem::remove(path);
        // Removing path takes away a link but not its target, so the target is deleted on its own
        // to give the next case a clean start.
        std::filesystem::remove(target);
        if (!n.make(path)) {
            // errno is read before any other call can change it. EPERM is the one accepted reason
            // to skip a case; a different error fails the test.
            ASSERT_EQ(errno, EPERM) << "making the node: " << std::strerror(errno);
            continue; // devices need root
        }
        open_at(day1);
        log_write(LOG_LEVEL_INFO, "first day");
        clock_set_wall_us((day1 + 86400) * 1000000);
        log_write(LOG_LEVEL_INFO, "second day");
        log_close();

        struct stat st;
        // lstat looks at the node itself, where stat would follow the link and report a regular
        // file.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, n.type);
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_TRUE(e.path() == path || e.path() == target) << e.path();
        if (n.type == S_IFLNK) {
            // Both days are expected in one file: the log follows the link to write, and the
            // change of day leaves the earlier line in place.
            std::string text = read_file(target);
            EXPECT_NE(text.find("first day"), std::string::npos);
            EXPECT_NE(text.find("second day"), std::string::npos);
        }
    }
}

TEST_F(LogFile, DeletedFileIsRecreated)
{
    open_at(local_noon(2020, 1, 28));
    log_write(LOG_LEVEL_INFO, "before");
    // Sends the first line to the file that is about to go. Were it still held back, it could turn
    // up in the new one.
    log_flush();
    std::filesystem::remove(path);
    // An open descriptor would go on writing to the deleted file without an error, so the logger
    // has to notice that the name is gone and create the file again.
    log_write(LOG_LEVEL_INFO, "after");
    std::string text = contents();
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
}

TEST(LogRotatedName, ExtensionComesFromTheFileName)
{
    int64_t when = local_noon(2020, 1, 28);
    EXPECT_EQ(log_rotated_name("/var/log/corvanedriver.log", when), "/var/log/corvanedriver-2020-01-28.log");
    // The dot in log.d belongs to a folder and must not be taken for an extension. In a.b.txt only
    // the last dot counts.
    EXPECT_EQ(log_rotated_name("/var/log.d/corvanedriver", when), "/var/log.d/corvanedriver-2020-01-28");
    EXPECT_EQ(log_rotated_name("/tmp/a.b.txt", when), "/tmp/a.b-2020-01-28.txt");
}

TEST(LogOldRotations, OnlyMatchingFilesOlderThanThirtyDaysGo)
{
    temp_dir dir;
    int64_t now = local_noon(2020, 3, 1);
    struct {
        const char* name;
        int64_t age_days;
        bool removed;
    } cases[] = {
        {"corvanedriver-2020-01-01.log.gz", 31, true},  {"corvanedriver-2020-01-02.log", 40, true},
        {"corvanedriver-2020-01-30.log.gz", 30, false}, {"corvanedriver.log", 90, false},
        {"other-2020-01-01.log.gz", 90, false},         {"corvanedriver-2020-01-01.txt", 90, false},
    };
    for (auto c : cases) {
        write_file(dir.file(c.name), "x");
        // The extra minute puts each file just past its whole number of days. One of 30 days and a
        // minute is still kept, so a limit of exactly 30 times 86400 seconds would be too strict.
        set_mtime(dir.file(c.name), now - c.age_days * 86400 - 60);
    }
    log_remove_old_rotations(dir.file("corvanedriver.log"), now);
    for (auto c : cases)
        EXPECT_EQ(!std::filesystem::exists(dir.file(c.name)), c.removed) << c.name;
}

// Values from a client or a gateway end up inside messages; none can start a line of
// its own or carry other control characters into the file.
TEST_F(LogFile, ControlCharactersInMessagesAreEscaped)
{
    open_at(local_noon(2020, 1, 28));
    clock_set_wall_us(1580209033042123); // 2020-01-28T10:57:13.042Z
    struct {
        const char* value;
        const char* logged;
    } cases[] = {
        {"site1\n[2026-01-01T00:00:00.000Z] Error : FORGED",
         "site1\\n[2026-01-01T00:00:00.000Z] Error : FORGED"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1b[2J\x7f\x01", "\\x1b[2J\\x7f\\x01"},
        {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"}, // UTF-8 and backslashes stay
    };
    for (auto c : cases)
        log_write(LOG_LEVEL_INFO, "[%s] Connecting", c.value);
    std::string expected;
    for (auto c : cases)
        expected += std::string("[2020-01-28T10:57:13.042Z] Info : [") + c.logged + "] Connecting\n";
    // The whole file is compared, so a forged line or a stray byte anywhere would show. The clock
    // stands still, which gives every line the same time.
    EXPECT_EQ(contents(), expected);
}

// Every byte value at every position of a word: exactly the bytes below 0x20 and 0x7f are
// escaped, wherever they stand; UTF-8 bytes and the printable ones pass.
TEST_F(LogFile, EachControlByteIsEscapedWhereverItStands)
{
    open_at(local_noon(2020, 1, 28));
    std::string expected;
    // Starts at 1, since a zero byte would end the string passed to %s.
    for (int byte = 1; byte < 256; ++byte) {
        // Seventeen positions cover two eight-byte words and one byte beyond, so code that scans
        // several bytes at a time is tested at each offset and in its remainder.
        for (size_t at = 0; at < 17; ++at) {
            std::string value(17, 'a');
            value[at] = static_cast<char>(byte);
            log_write(LOG_LEVEL_INFO, "%s", value.c_str());
            // The longest escape is four characters, as in \x1f, and fits with its terminator.
            char escape[8];
            if (byte == '\n' || byte == '\r' || byte == '\t')
                std::snprintf(escape, sizeof escape, "\\%c", byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't');
            else if (byte < 0x20 || byte == 0x7f)
                std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            else
                std::snprintf(escape, sizeof escape, "%c", byte);
            expected += value.substr(0, at) + escape + value.substr(at + 1) + "\n";
        }
    }
    std::string text = contents();
    std::string messages;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // Takes the first separator after the line start, the one behind the level name, so
        // everything up to it is dropped and the message is kept with its line break.
        size_t colon = text.find(" : ", start);
        messages += text.substr(colon + 3, end + 1 - colon - 3);
        start = end + 1;
    }
    EXPECT_EQ(messages, expected);
}

// A line break that ends the service's own format stays as it always was; one that a value
// brings does not.
TEST_F(LogFile, FinalNewlineOfTheFormatStays)
{
    open_at(local_noon(2020, 1, 28), 6);
    log_write(LOG_LEVEL_DUMP, "[%s] SSL3 alert %s:%s:%s\n", "site1", "read", "fatal", "bad record mac");
    // The line break comes from the value while the format ends in %s, so it is escaped. In the
    // call above it ends the format and leaves an empty line in the file.
    log_write(LOG_LEVEL_DUMP, "value at the end: %s", "x\n");
    std::string text = contents();
    EXPECT_NE(text.find("] Dump : [site1] SSL3 alert read:fatal:bad record mac\n\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("] Dump : value at the end: x\\n\n"), std::string::npos) << text;
}

// Escapes make a message longer; it is still cut at the message size, never inside one.
TEST_F(LogFile, EscapedMessageIsCutWholeEscapes)
{
    open_at(local_noon(2020, 1, 28));
    // Escaping doubles this to 40000 characters, far beyond the message size.
    std::string value(20000, '\n');
    log_write(LOG_LEVEL_INFO, "%s", value.c_str());
    std::string text = contents();
    size_t start = text.find(" : ") + 3;
    // Leaves out the prefix in front and the line break that the logger adds at the end.
    std::string message = text.substr(start, text.size() - start - 1);
    EXPECT_EQ(message.size(), 16382u); // 8191 whole escapes of two characters
    EXPECT_EQ(message.find_first_not_of("\\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    // The first line break is also the last character, so the cut message still forms exactly one
    // line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// Log files hold requests: they are never readable by every user, whatever the umask, and
// rotation never writes through a link planted beside the log.
TEST_F(LogFile, FilesArePrivateWhateverTheUmask)
{
    // With a mask of 0 the system takes no permission bits away, so the modes found are those the
    // logger asked for.
    mode_t old_mask = umask(0);
    // The logs folder does not exist yet; the logger has to create it, and its mode is checked
    // too.
    path = dir.file("logs/corvanedriver.log");
    log_two_days(local_noon(2020, 1, 28));
    log_close();
    // The mask belongs to the whole process. It is restored before the assertions, since a failed
    // one returns at once and would leave it at 0 for later tests.
    umask(old_mask);

    struct {
        std::string path;
        mode_t mode;
    } cases[] = {
        {dir.file("logs"), 0750},
        {path, 0640},
        {dir.file("logs/corvanedriver-2020-01-28.log.gz"), 0640},
    };
    for (const auto& c : cases) {
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    }
}

TEST_F(LogFile, LinkAtTheCompressedNameIsNotFollowed)
{
    const std::string victim = dir.file("root-owned.conf");
    const std::string compressed = dir.file("corvanedriver-2020-01-28.log.gz");
    write_file(victim, "keep me\n");
    // Takes the name of the coming .gz in advance, so opening it in the ordinary way would write
    // the compressed log into the target.
    ASSERT_EQ(symlink(victim.c_str(), compressed.c_str()), 0);
    log_two_days(local_noon(2020, 1, 28));
    log_close();

    EXPECT_EQ(read_file(victim), "keep me\n");
    struct stat st;
    ASSERT_EQ(lstat(compressed.c_str(), &st), 0);
    // The link must still be there: replacing it would also have spared the target, but the
    // expected result is to leave the name alone.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The day's lines are kept uncompressed instead.
    EXPECT_NE(read_file(dir.file("corvanedriver-2020-01-28.log")).find("first day"), std::string::npos);
    EXPECT_NE(read_file(path).find("second day"), std::string::npos);
}

// A directory that cannot be read to its end stops the clean-up; the line is still logged
// and nothing is thrown out of logging.
TEST_F(LogFile, UnreadableDirectoryStopsCleanUpQuietly)
{
    int64_t day1 = local_noon(2020, 3, 1);
    // Both files are old enough to be removed, and there are two so that the directory still has
    // something to read when the failure comes.
    for (const char* name : {"corvanedriver-2020-01-01.log.gz", "corvanedriver-2020-01-02.log.gz"}) {
        write_file(dir.file(name), "x");
        set_mtime(dir.file(name), day1 - 60 * 86400);
    }
    open_at(day1);
    log_write(LOG_LEVEL_INFO, "first day");
    clock_set_wall_us((day1 + 86400) * 1000000);
    readdir_fails_after_first_entry = true;
    readdir_gave_entry = false;
    EXPECT_NO_THROW(log_write(LOG_LEVEL_INFO, "second day"));
    // Called directly as well, so the function itself is shown not to throw, apart from the path
    // through log_write.
    EXPECT_NO_THROW(log_remove_old_rotations(path, day1 + 86400));
    // Disarmed before anything else on this thread reads a directory, such as clearing away the
    // temporary one.
    readdir_fails_after_first_entry = false;
    EXPECT_NE(contents().find("second day"), std::string::npos);
}

} // namespace
