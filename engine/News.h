#pragma once
// The news reader: a thread that fetches the news host's list every two hours (the first pass at once), keeps
// the items this machine has not presented yet, and retires each item once the main window has presented it,
// recording its id in "news.cfg" so that no item is presented twice, across restarts too.

#include "Clock.h"
#include "Config.h"
#include "Globals.h"
#include "Thread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qv {

class THttpInterface;

struct TNewsData {
    std::string Id;      // member "id"; the key in news.cfg
    std::string Message; // member "message"; the notification's body
    std::string Level;   // member "level"; kept, not presented
    // Set once the item was presented (by the main thread) or when news.cfg already records it.
    std::atomic<bool> Shown{false};
};

// Reads the news host's reply: an array whose elements are all objects, one item each, in array order ("id",
// "level" and "message" as text; a missing member leaves its field empty). False, with no items, for anything
// else.
bool ParseNewsReply(const std::string& body, std::vector<std::unique_ptr<TNewsData>>& items);

class TNews : public TThread {
public:
    static constexpr std::chrono::hours FetchInterval{2};
    static constexpr std::chrono::milliseconds PassInterval{1000};
    static constexpr const char* FolderName = "Quorvantelix";
    static constexpr const char* FileName = "news.cfg";
    static constexpr const char* Section = "News";

    // Created suspended. dataFolder is the per-mode application-data folder; "news.cfg" lies in its
    // "Quorvantelix" folder, whose path is also stored in config.NewsFile. Passes are timed by clock.
    TNews(THttpInterface& http, std::string dataFolder, IClock& clock = SystemClock(),
          TConfig& config = Config, TLog& log = Logger);
    ~TNews() override;

    // Under the read lock.
    int GetCount() const;
    // The item at index, or null past the end; it stays owned by the list (see PresentNext for safe use).
    TNewsData* GetItem(int index) const;

    // The main window's presentation step, under one hold of the read lock so that the item cannot be retired
    // meanwhile: when an item waits, the first one is passed to present unless it is already shown, and is
    // then marked shown (a failure inside present is dropped). Returns false when no item waits.
    bool PresentNext(const std::function<void(const std::string& message)>& present);

    // One fetch: true when a reply was received and read; its new items are appended.
    bool FetchNews();
    // True when news.cfg does not record the item's id with the value 1 (false when the folder is unusable);
    // always true for an item without an id.
    bool IsNewsUnseen(const TNewsData& item);
    // Records the item's id in news.cfg; an error text on failure (empty = success).
    std::string MarkNewsShown(const TNewsData& item);
    // Removes the item from the list and frees it.
    void RemoveItem(TNewsData* item);

protected:
    void Execute() override;

private:
    // The news.cfg path after making sure its folder exists; empty when the folder is unusable.
    std::string PrepareNewsFile();
    void RetireShown();
    // How long the thread may sleep after a pass: until a pass has something to do.
    IClock::Duration NextPass() const;
    // What tells items without an id apart: their level and message.
    static std::string ContentKey(const TNewsData& item);

    THttpInterface& Http;
    const std::string DataFolder;
    IClock& Clock;
    TLog& Log;
    IClock::SystemTime LastFetch{}; // never
    std::string NewsFile;           // this thread only

    mutable std::shared_mutex Lock; // guards Items
    std::vector<std::unique_ptr<TNewsData>> Items;
    // Ids retired in this run whose record could not be written, so that a later fetch does not bring them
    // back.
    std::set<std::string> RetiredUnrecorded;
    // Items without an id presented in this run (by ContentKey); news.cfg has no key for them.
    std::set<std::string> PresentedWithoutId;
};

} // namespace qv
