#pragma once

#include <source_location>

namespace halverd {

// A place in the code: std::source_location where the standard library has it, otherwise the
// same from the compiler's builtins.
#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
struct SourceLocation {
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                            const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation here;
        here.file_ = file;
        here.line_ = line;
        here.function_ = function;
        return here;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    const char* function_ = "";
};
#endif

}  // namespace halverd
