#include "News.h"

#include "Httpinterface.h"
#include "IniFile.h"
#include "Log.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_set>

namespace qv {

namespace {

// A member as text: a string's content, any other value as its JSON text; missing = empty.
std::string MemberText(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    return found->dump();
}

} // namespace

bool ParseNewsReply(const std::string& body, std::vector<std::unique_ptr<TNewsData>>& items) {
    items.clear();
    try {
        const auto reply = nlohmann::json::parse(body, nullptr, false);
        if (!reply.is_array()) return false;
        for (const auto& element : reply) {
            if (!element.is_object()) throw std::runtime_error("not an object");
            auto item = std::make_unique<TNewsData>();
            item->Id = MemberText(element, "id");
            item->Level = MemberText(element, "level");
            item->Message = MemberText(element, "message");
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

void TNews::Execute() {
    while (!Terminated()) {
        if (WaitTerminated(Clock, PassInterval)) break;
        // The absolute span, so that a clock set back by two hours or more fetches as well.
        const auto now = Clock.Now();
        const auto span = now > LastFetch ? now - LastFetch : LastFetch - now;
        if (span >= FetchInterval && FetchNews()) LastFetch = now;
        RetireShown();
    }
}

bool TNews::FetchNews() {
    std::string body;
    std::string error;
    if (Http.Get(Http.NewsBase(), body, 1, true, error) == 1) {
        Log.Write("Unabled to read news from server");
        return false;
    }
    std::vector<std::unique_ptr<TNewsData>> fresh;
    try {
        if (!ParseNewsReply(body, fresh)) throw std::runtime_error("unreadable reply");
        // Only after the whole reply was read, so that an unreadable one adds nothing and marks nothing.
        for (auto& item : fresh)
            item->Shown = !IsNewsUnseen(*item) || RetiredUnrecorded.count(item->Id) != 0;
    } catch (...) {
        Log.Write("Unabled to read reply from server");
        return false;
    }
    std::unique_lock lock(Lock);
    // An item still waiting from an earlier fetch (or twice in one reply) is presented once.
    std::unordered_set<std::string> waiting;
    for (const auto& item : Items)
        waiting.insert(item->Id);
    for (auto& item : fresh)
        if (waiting.insert(item->Id).second) Items.push_back(std::move(item));
    return true;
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
        const std::string error = MarkNewsShown(*item);
        if (!error.empty()) {
            Log.Write("News - %s - %s", FileName, error.c_str());
            RetiredUnrecorded.insert(item->Id);
        }
        RemoveItem(item);
    }
}

} // namespace qv
