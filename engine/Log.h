#pragma once
// The program's log, "log.txt" in Config.LogDir: one entry per Write, each a complete open-append-close, and
// a trimming thread that cuts the file back to its last MiB once a minute while it exceeds 5 MiB.
//
// Texts the program did not write itself (service replies, exception messages, names) are only ever passed as
// arguments of "%s", never as the format, so a "%" inside them reaches the file unchanged.

#include "Clock.h"
#include "Config.h"
#include "Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace qv {

class TLog;

// Trims the log once a minute; created suspended by TLog, started by the start-up sequence.
class TLogThread : public TThread {
public:
    TLogThread(TLog& log, IClock& clock);
    ~TLogThread() override;

    // One trimming pass; true when the file was cut back.
    bool TrimLog();

protected:
    void Execute() override;

private:
    TLog& Log;
    IClock& Clock;
};

class TLog {
public:
    static constexpr std::uint64_t TrimThreshold = 5242880; // a larger file is cut back
    static constexpr std::uint64_t KeepBytes = 1048576;     // to (at most) its last MiB
    static constexpr std::size_t BlockSize = 4096;
    static constexpr std::chrono::seconds TrimInterval{60};
    static constexpr const char* FileName = "log.txt";

    // The log folder is read from `config` at every write; `clock` gives the entries' time and the trim
    // period.
    explicit TLog(const TConfig& config, IClock& clock = SystemClock());
    TLog(); // the program-wide Config and the system clock
    ~TLog();
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    // Appends one entry; reports no failure (an entry that cannot be written is lost). Before the log folder
    // is known the entry goes to standard error instead.
    void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The "Enable logging" switch: while off, entries are dropped. On by default; the app sets it from the
    // preferences.
    void SetEnabled(bool enabled) { Enabled.store(enabled); }
    bool IsEnabled() const { return Enabled.load(); }

    void StartTrimming(); // starts the trimming thread (first pass one interval later)
    void StopTrimming();  // terminates it and waits for it

    // One trimming pass now, under the log's lock; true when the file was cut back.
    bool TrimLog();

    // The full path of "log.txt"; empty while the log folder is unknown.
    std::string LogFileName() const;

    // The entry text Write appends for a formatted message at the given local time (month 1-12, ...).
    static std::string FormatEntry(const std::string& message, int month, int day, int hour, int minute,
                                   int second);

private:
    friend class TLogThread;
    bool TrimLocked();

    const TConfig& ConfigRef;
    IClock& Clock;
    std::atomic<bool> Enabled{true};
    std::mutex Lock; // one write or one trimming pass at a time
    std::unique_ptr<TLogThread> Thread;
};

} // namespace qv
