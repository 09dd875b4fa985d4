/*
 * Remembers what each variable held before set() changed it and, on destruction, replays those
 * records newest first, so a name taken from A to B to C goes back to B and then to A.
 */
#pragma once
// Sets (or unsets) environment variables for the lifetime of the object and restores them after.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halverd::testing {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        // Copied before apply() runs, since setenv may invalidate the pointer from getenv; nullopt
        // records a variable that was unset, which apply() later unsets again.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace halverd::testing
