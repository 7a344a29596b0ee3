#include "News.h"

#include "Httpinterface.h"
#include "IniFile.h"
#include "JsonDocument.h"
#include "Log.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace qv {

bool ParseNewsReply(const std::string& body, std::vector<std::unique_ptr<TNewsData>>& items) {
    items.clear();
    try {
        // The shared reader: bad UTF-8 is replaced, and a reply nested too deep is refused before anything
        // walks it.
        TJsonDocument document;
        if (!document.Parse(body) || !document.Root().is_array()) return false;
        // A member as text: a string's content, a number as written; missing, an object or an array: empty.
        auto text = [](TJsonValue object, const char* name) {
            return std::string(object.Member(name).Text());
        };
        for (const TJsonValue element : document.Root().Elements()) {
            if (!element.is_object()) {
                items.clear();
                return false;
            }
            auto item = std::make_unique<TNewsData>();
            item->Id = text(element, "id");
            item->Level = text(element, "level");
            item->Message = text(element, "message");
            items.push_back(std::move(item));
        }
        return true;
    } catch (...) {
        items.clear();
        return false;
    }
}

TNews::TNews(THttpInterface& http, std::string dataFolder, IClock& clock, TConfig& config, TLog& log)
    : Http(http), DataFolder(std::move(dataFolder)), Clock(clock), Log(log) {
    if (!DataFolder.empty())
        config.NewsFile = (std::filesystem::path(DataFolder) / FolderName / FileName).string();
}

TNews::~TNews() {
    Stop();
}

int TNews::GetCount() const {
    std::shared_lock lock(Lock);
    return static_cast<int>(Items.size());
}

TNewsData* TNews::GetItem(int index) const {
    std::shared_lock lock(Lock);
    if (index < 0 || index >= static_cast<int>(Items.size())) return nullptr;
    return Items[static_cast<std::size_t>(index)].get();
}

bool TNews::PresentNext(const std::function<void(const std::string& message)>& present) {
    std::shared_lock lock(Lock);
    if (Items.empty()) return false;
    TNewsData& item = *Items.front();
    if (!item.Shown.load()) {
        try {
            if (present) present(item.Message);
        } catch (...) {
            // A notification that cannot be shown is not tried again.
        }
    }
    item.Shown.store(true);
    return true;
}

namespace {

// The absolute span, so that a clock set back by two hours or more fetches as well.
IClock::SystemTime::duration SpanSince(IClock::SystemTime then, IClock::SystemTime now) {
    return now > then ? now - then : then - now;
}

} // namespace

void TNews::Execute() {
    IClock::Duration wait = PassInterval;
    while (!Terminated()) {
        if (WaitTerminatedOrClockSet(Clock, wait)) break;
        const auto now = Clock.Now();
        const auto span = SpanSince(LastFetch, now);
        if (span >= FetchInterval && FetchNews()) LastFetch = now;
        RetireShown();
        wait = NextPass();
    }
}

IClock::Duration TNews::NextPass() const {
    // Items waiting to be presented are retired the pass after the main window marks them, and a failed
    // fetch is tried again on the next pass.
    const auto now = Clock.Now();
    const auto span = SpanSince(LastFetch, now);
    if (GetCount() > 0 || span >= FetchInterval) return PassInterval;
    // Otherwise nothing is due until the pass that finds the two hours over: slept through at once, woken
    // only by a stop or a setting of the clock (after which the span is looked at again).
    const auto left = now > LastFetch ? FetchInterval - span : FetchInterval + span;
    const auto passes = (left + PassInterval - IClock::Duration(1)) / PassInterval;
    return PassInterval * std::max<decltype(passes)>(passes, 1);
}

bool TNews::FetchNews() {
    std::string body;
    std::string error;
    // A stop gives the request up at once, also while it waits for another request of the REST client.
    if (Http.Get(Http.NewsBase(), body, 1, true, error, StopToken()) == 1) {
        if (!StopToken().stop_requested()) Log.Write("Unabled to read news from server");
        return false;
    }
    std::vector<std::unique_ptr<TNewsData>> fresh;
    try {
        if (!ParseNewsReply(body, fresh)) throw std::runtime_error("unreadable reply");
        // Only after the whole reply was read, so that an unreadable one adds nothing and marks nothing.
        for (auto& item : fresh) {
            if (item->Id.empty())
                item->Shown = PresentedWithoutId.count(ContentKey(*item)) != 0;
            else
                item->Shown = !IsNewsUnseen(*item) || RetiredUnrecorded.count(item->Id) != 0;
        }
    } catch (...) {
        Log.Write("Unabled to read reply from server");
        return false;
    }
    std::unique_lock lock(Lock);
    // An item still waiting from an earlier fetch (or twice in one reply) is presented once. Items without an
    // id cannot be told apart by id: each of one reply is kept, and one still waiting from an earlier fetch
    // is matched by its content.
    std::unordered_set<std::string> waitingIds, waitingWithoutId;
    for (const auto& item : Items) {
        if (item->Id.empty())
            waitingWithoutId.insert(ContentKey(*item));
        else
            waitingIds.insert(item->Id);
    }
    for (auto& item : fresh) {
        const bool waiting = item->Id.empty() ? waitingWithoutId.count(ContentKey(*item)) != 0
                                              : !waitingIds.insert(item->Id).second;
        if (!waiting) Items.push_back(std::move(item));
    }
    return true;
}

std::string TNews::ContentKey(const TNewsData& item) {
    return item.Level + '\0' + item.Message;
}

std::string TNews::PrepareNewsFile() {
    if (DataFolder.empty()) return {};
    const auto folder = std::filesystem::path(DataFolder) / FolderName;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return {};
    NewsFile = (folder / FileName).string();
    return NewsFile;
}

bool TNews::IsNewsUnseen(const TNewsData& item) {
    if (item.Id.empty()) return true; // an item without an id is never recorded
    const std::string file = PrepareNewsFile();
    if (file.empty()) return false;
    TIniFile ini;
    const std::string error = ini.Load(file);
    if (!error.empty()) throw std::runtime_error(error);
    return ini.ReadInteger(Section, item.Id, -1) != 1;
}

std::string TNews::MarkNewsShown(const TNewsData& item) {
    if (NewsFile.empty()) return "no folder for " + std::string(FileName);
    TIniFile ini;
    std::string error = ini.Load(NewsFile);
    if (!error.empty()) return error;
    if (!ini.WriteInteger(Section, item.Id, 1)) return "the id cannot be recorded";
    return ini.Save(NewsFile);
}

void TNews::RemoveItem(TNewsData* item) {
    std::unique_lock lock(Lock);
    std::erase_if(Items, [item](const std::unique_ptr<TNewsData>& held) { return held.get() == item; });
}

void TNews::RetireShown() {
    // Only this thread changes the list, so the walk needs no lock; removal takes the write lock.
    std::vector<TNewsData*> shown;
    {
        std::shared_lock lock(Lock);
        for (const auto& item : Items)
            if (item->Shown.load()) shown.push_back(item.get());
    }
    for (TNewsData* item : shown) {
        if (item->Id.empty()) {
            // Nothing to record it under in news.cfg: remembered for this run only.
            PresentedWithoutId.insert(ContentKey(*item));
        } else if (const std::string error = MarkNewsShown(*item); !error.empty()) {
            Log.Write("News - %s - %s", FileName, error.c_str());
            RetiredUnrecorded.insert(item->Id);
        }
        RemoveItem(item);
    }
}

} // namespace qv
