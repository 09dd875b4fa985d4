#pragma once
// The workspace: which application is frontmost. The system only asks whether that is still the
// application it noted, so an application is told apart by its process identifier; another
// application, whichever it is, is kOtherApplication.

#include <cstdint>
#include <optional>

namespace halverd {

struct RunningApplication {
    int64_t processIdentifier = -1;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

namespace Workspace {

inline constexpr RunningApplication kOtherApplication{-1};

// This process when its application is active (QGuiApplication::applicationState), otherwise
// another one.
RunningApplication frontmostApplication();

// This process.
RunningApplication currentApplication();

// Tests set the frontmost application themselves; none asks Qt again.
void setScriptedFrontmostApplication(std::optional<RunningApplication> application);

}  // namespace Workspace
}  // namespace halverd
