#pragma once
// Sets (or, with nullopt, removes) environment variables for the life of the object, then restores them.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class TScopedEnv {
public:
    using TVariables = std::vector<std::pair<std::string, std::optional<std::string>>>;

    explicit TScopedEnv(const TVariables& variables) {
        for (const auto& [name, value] : variables) {
            const char* old = std::getenv(name.c_str());
            Saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            Set(name, value);
        }
    }
    ~TScopedEnv() {
        for (auto it = Saved.rbegin(); it != Saved.rend(); ++it)
            Set(it->first, it->second);
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

    // Every variable that names a proxy for HTTPS pointed at address, and the exceptions cleared.
    static TVariables ProxyAt(const std::string& address) {
        return {{"https_proxy", address}, {"HTTPS_PROXY", address},   {"all_proxy", address},
                {"ALL_PROXY", address},   {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    }

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    TVariables Saved;
};

} // namespace qv
