#pragma once
// The editor: `halverd edit [WORKFLOW]` shows every action's form of a workflow in one window,
// above an activity-log pane, with Save (Ctrl+S) and Run (Ctrl+R).

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace halverd::host {

// Why no display can be opened, judged from the environment before any GUI object exists:
// without QT_QPA_PLATFORM, a display needs DISPLAY or WAYLAND_DISPLAY. Nothing when one may open
// (the platform plug-in can still fail then; the editor reports that as well).
std::optional<QString> displayUnavailableReason(const std::function<QByteArray(const char*)>& environment);

}  // namespace halverd::host
