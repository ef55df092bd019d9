// tarn's own messages on standard error.
#pragma once

#include <mutex>
#include <string_view>

namespace tarn {

enum class Level { error, warn, info };

// Writes "TIME [LEVEL] tarn: MESSAGE" on standard error as one line in one
// write: TIME is the local time to the millisecond with its offset from
// UTC (2024-05-01T14:03:07.125+02:00), LEVEL "error", "warn" or "info".
// A message that cannot be formatted is written as its format.
void log_message(Level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Writes `text` (whole lines) on standard error as it is, under
// stderr_lock: for the lines that tools read as they stand, like the
// listening line.
void write_stderr(std::string_view text);

// Held by every writer of standard error in the host, so that the lines of
// one (a message, a block of the access log) never land inside the lines
// of another, whatever standard error is (a pipe splits large writes).
std::mutex &stderr_lock();

} // namespace tarn
