#pragma once
// A log writer of its own for one test: "log.txt" in a fresh temporary folder, read back as entry texts
// without their time prefix.

#include "Config.h"
#include "Log.h"
#include "TempDir.h"

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <vector>

namespace qv {

class TTempLog {
public:
    TTempLog() { LogConfig.LogDir = Dir.Path.string(); }
    TTempLog(const TTempLog&) = delete;
    TTempLog& operator=(const TTempLog&) = delete;

    // The entries written so far, each without its 16-character time prefix.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream in(Dir.Path / "log.txt", std::ios::binary);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() >= 16 ? line.substr(16) : line);
        return lines;
    }
    // The folder, also free for other files of the test.
    const std::filesystem::path& Folder() const { return Dir.Path; }

    TTempDir Dir;
    TConfig LogConfig;
    TLog Log{LogConfig};
};

} // namespace qv
