#include "Log.h"

#include "Globals.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

std::string FormatV(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// Writes all of `size` bytes; false on any failure, a short write included.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, offset);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

} // namespace

// ---- TLogThread ----

TLogThread::TLogThread(TLog& log, IClock& clock) : Log(log), Clock(clock) {}

TLogThread::~TLogThread() {
    Stop();
}

bool TLogThread::TrimLog() {
    return Log.TrimLog();
}

void TLogThread::Execute() {
    // The first pass comes one interval after the start; a stop request ends the wait at once.
    while (!WaitTerminated(Clock, TLog::TrimInterval)) {
        try {
            TrimLog();
        } catch (...) {
            // a failed pass leaves the file as it was; the next one tries again
        }
    }
}

// ---- TLog ----

TLog::TLog(const TConfig& config, IClock& clock)
    : ConfigRef(config), Clock(clock), Thread(std::make_unique<TLogThread>(*this, clock)) {}

TLog::TLog() : TLog(Config, SystemClock()) {}

TLog::~TLog() {
    StopTrimming();
}

void TLog::StartTrimming() {
    try {
        Thread->Start();
    } catch (const std::exception& e) {
        Write("Log trimming not started: %s", e.what());
    }
}

void TLog::StopTrimming() {
    Thread->Stop();
}

std::string TLog::LogFileName() const {
    if (ConfigRef.LogDir.empty()) return {};
    std::string path = ConfigRef.LogDir;
    if (path.back() != '/') path += '/';
    return path + FileName;
}

std::string TLog::FormatEntry(const std::string& message, int month, int day, int hour, int minute,
                              int second) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%02hu-%02hu %02hu:%02hu:%02hu  ",
                  static_cast<unsigned short>(month), static_cast<unsigned short>(day),
                  static_cast<unsigned short>(hour), static_cast<unsigned short>(minute),
                  static_cast<unsigned short>(second));
    const std::string prefixText = prefix;
    const std::string indent(prefixText.size(), ' ');

    // Leading LFs stay in front of the prefix, but never the message's last character.
    std::size_t start = 0;
    while (message.size() > 0 && start < message.size() - 1 && message[start] == '\n')
        ++start;

    std::string entry = message.substr(0, start) + prefixText;
    entry.reserve(message.size() + prefixText.size() + 1);
    for (std::size_t i = start; i < message.size(); ++i) {
        entry += message[i];
        if (message[i] == '\n' && i + 1 < message.size()) entry += indent;
    }
    entry += '\n';
    return entry;
}

void TLog::Write(const char* format, ...) {
    if (!Enabled.load()) return;
    try {
        va_list args;
        va_start(args, format);
        const std::string message = FormatV(format, args);
        va_end(args);

        const std::time_t now = std::chrono::system_clock::to_time_t(Clock.Now());
        std::tm local{};
        localtime_r(&now, &local);
        const std::string entry =
            FormatEntry(message, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

        std::lock_guard lock(Lock);
        const std::string path = LogFileName();
        if (path.empty()) {
            // Before start-up has chosen the log folder: keep the entry visible rather than guess a place.
            std::fwrite(entry.data(), 1, entry.size(), stderr);
            return;
        }
        // Entries hold endpoint names and addresses: the file is the user's alone, as the preferences are. A
        // file an earlier build left open to others is closed to them too.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
        WriteAll(fd, entry.data(), entry.size());
        ::close(fd);
    } catch (...) {
        // the entry is lost; the caller is never told
    }
}

bool TLog::TrimLog() {
    try {
        std::lock_guard lock(Lock);
        return TrimLocked();
    } catch (...) {
        return false;
    }
}

bool TLog::TrimLocked() {
    const std::string path = LogFileName();
    if (path.empty()) return false;
    const std::string tempPath = path + ".tmp";

    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = -1;
    // Every early end closes what is open and removes the temporary file; "log.txt" stays as it was.
    auto fail = [&] {
        ::close(in);
        if (out >= 0) ::close(out);
        ::unlink(tempPath.c_str());
        return false;
    };

    struct stat st {};
    if (::fstat(in, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= TrimThreshold) return fail();

    // The kept part begins at the first entry start in the block at the cut point: an LF whose next byte is
    // not a blank (continuation lines begin with blanks).
    char block[BlockSize];
    off_t offset = st.st_size - static_cast<off_t>(KeepBytes);
    const ssize_t n = ReadAt(in, block, sizeof block, offset);
    if (n <= 0) return fail();
    ssize_t cut = -1;
    for (ssize_t p = 0; p + 2 < n; ++p) {
        if (block[p] == '\n' && block[p + 1] != ' ') {
            cut = p + 1;
            break;
        }
    }
    if (cut < 0) return fail();

    out = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0 || !WriteAll(out, block + cut, static_cast<std::size_t>(n - cut))) return fail();
    offset += n;
    for (;;) {
        const ssize_t r = ReadAt(in, block, sizeof block, offset);
        if (r < 0) return fail();
        if (r == 0) break;
        if (!WriteAll(out, block, static_cast<std::size_t>(r))) return fail();
        offset += r;
    }
    if (::fdatasync(out) != 0) return fail();
    ::close(in);
    const int closed = ::close(out);
    out = -1;
    // Replacing by rename: "log.txt" is either the old file or the whole trimmed one, never half a copy.
    if (closed != 0 || ::rename(tempPath.c_str(), path.c_str()) != 0) {
        ::unlink(tempPath.c_str());
        return false;
    }
    return true;
}

} // namespace qv
