#pragma once
// Outside text (names, paths, what a tool said) inside a one-line message.

#include <QString>

namespace halverd {

// The text with every control character written as an escape, so that it cannot break or
// rewrite the line it is shown in: "\n", "\r", "\t", other C0 and C1 characters and DEL as
// "\xHH", the line and paragraph separators and the bidirectional controls as "\u{HHHH}". Every
// other character stays as it is.
QString escapedForMessage(const QString& text);

}  // namespace halverd
