// The preference store on arbitrary files: the preference file, the language settings file and the autostart
// entry can hold anything a user or another program left there, and a stored password text anything at all.
// Beyond not crashing, whatever was loaded must, once saved, load back the same.
#include "Preferences.h"
#include "Secrets.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <string_view>

using namespace qv;
using namespace qv::platform;
namespace fs = std::filesystem;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void Write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two bytes give the length of the next part (at most what is left).
std::string_view Take(std::string_view& input) {
    if (input.size() < 2) {
        std::string_view rest = input;
        input = {};
        return rest;
    }
    const std::size_t n = std::min<std::size_t>(
        static_cast<unsigned char>(input[0]) | (static_cast<unsigned char>(input[1]) << 8), input.size() - 2);
    std::string_view part = input.substr(2, n);
    input.remove_prefix(2 + n);
    return part;
}

struct TFolders {
    fs::path Root, Data, Config, MachineId;
    TFolders() {
        // Memory-backed when there is one: every save syncs its file.
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "qv-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        Root = pattern;
        Data = Root / "data";
        Config = Root / "config";
        MachineId = Root / "machine-id";
        fs::create_directories(Data / "Quorvantelix");
        fs::create_directories(Config / "Quorvantelix");
        fs::create_directories(Config / "autostart");
        Write(MachineId, "0123456789abcdef0123456789abcdef\n");
    }
    ~TFolders() {
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const TFolders folders;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) return 0;
    const int mode = (input[0] & 1) ? ModeRuntime : ModeDeveloper;
    input.remove_prefix(1);
    const std::string_view preferences = Take(input), language = Take(input), autostart = Take(input);
    const std::string_view stored = input;

    // A stored password text of any form: unprotected or refused, never more.
    const std::string prefixed = "qvp1:" + std::string(stored);
    for (const std::string& text : {std::string(stored), prefixed}) {
        if (const auto clear = UnprotectPassword(text, folders.MachineId.string()))
            Check(ProtectPassword(*clear, folders.MachineId.string()).starts_with("qvp1:"));
    }

    Write(folders.Data / "Quorvantelix" / PreferenceFileName, preferences);
    Write(folders.Config / SettingsFileName, language);
    Write(folders.Config / AutostartFileName, autostart);

    const TPreferencePaths paths{folders.Data.string(), folders.Config.string(),
                                 "/opt/odd $`\"\\%; dir/Quorvantelix", folders.MachineId.string()};
    TPreferenceStore store(paths, mode);
    TPreference first;
    TConfig config;
    config.Mode = mode;
    Check(store.Load(first, config, nullptr));
    store.Save(first, config);

    TPreference second;
    Check(store.Load(second, config, nullptr));
    Check(second.ShowTrayMessage == first.ShowTrayMessage && second.Logging == first.Logging &&
          second.Language == first.Language && second.StartWithWindows == first.StartWithWindows &&
          second.AutoDisconnectMinutes == first.AutoDisconnectMinutes &&
          second.AutoDisconnectChoice == first.AutoDisconnectChoice &&
          second.CustomPassword == first.CustomPassword && second.Password == first.Password);
    return 0;
}
