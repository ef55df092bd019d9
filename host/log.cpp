// tarn's messages: a stamp, a level, one write.
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/format.h"
#include "support/handles.h"
#include "support/io.h"

namespace tarn {

namespace {

const char *level_name(Level level)
{
    switch (level) {
    case Level::error:
        return "error";
    case Level::warn:
        return "warn";
    case Level::info:
        // Leaves the switch for the return below, so a value outside the enum also reads as
        // "info".
        break;
    }
    return "info";
}

// 2024-05-01T14:03:07.125+02:00
std::string local_stamp()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm t;
    localtime_r(&now.tv_sec, &t);
    // Seconds east of UTC become minutes, and the sign is taken before the value is made positive:
    // -12600 gives -210, then '-' with 210 / 60 and 210 % 60, printed as -03:30.
    int offset = static_cast<int>(t.tm_gmtoff / 60);
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char stamp[128];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now.tv_nsec / 1000000), sign, offset / 60,
             offset % 60);
    return stamp;
}

} // namespace

std::mutex &stderr_lock()
{
    // Built on the first call, which C++ makes safe between threads.
    static std::mutex lock;
    return lock;
}

void write_stderr(std::string_view text)
{
    std::lock_guard<std::mutex> hold(stderr_lock());
    tk::write_all(STDERR_FILENO, text.data(), text.size()); // nowhere left to tell of a failure
}

void log_message(Level level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    tk::malloc_ptr<char> message(tk::vformat(format, args));
    va_end(args);
    // The stamp is taken before write_stderr locks, so lines from two threads can land slightly
    // out of time order. A null message falls back to the unexpanded format.
    std::string line = local_stamp() + " [" + level_name(level) + "] tarn: " + (message ? message.get() : format);
    line += '\n';
    write_stderr(line);
}

} // namespace tarn
