#pragma once
// Sets environment variables for the life of a scope and puts the old values back after it.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halverd::testing_support {

class ScopedEnvironment {
public:
    // Each pair is a name and its value; a null value unsets the variable.
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The language variables the desktop reads, all at once: LANGUAGE and LANG as given (null
// unsets), LC_ALL and LC_MESSAGES unset.
class LanguageEnvironment : public ScopedEnvironment {
public:
    explicit LanguageEnvironment(const char* language, const char* lang = nullptr)
        : ScopedEnvironment{{"LANGUAGE", language}, {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", lang}} {}
};

}  // namespace halverd::testing_support
