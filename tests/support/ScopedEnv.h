#pragma once

// Sets (or, with nullopt, unsets) environment variables for a scope and restores what was
// there before.
//
//   test::ScopedEnv lang("PWK_LANGUAGE", "zh_TW");
//   test::ScopedEnv none("HOME", std::nullopt);
//   test::ScopedEnv both({{"A", "1"}, {"B", std::nullopt}});

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pwk::test {

class ScopedEnv {
public:
    using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

    explicit ScopedEnv(const Changes& changes) {
        for (const auto& [name, value] : changes)
            apply(name, value);
    }
    ScopedEnv(std::string name, std::optional<std::string> value) { apply(name, value); }
    // A null pointer unsets, as a missing value would.
    ScopedEnv(std::string name, const char* value)
        : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void apply(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    Changes saved_;
};

} // namespace pwk::test
