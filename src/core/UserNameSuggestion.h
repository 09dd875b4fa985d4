#pragma once
// The short (login) name suggested for a person's full name.

#include <QString>

#include <optional>

namespace halverd {

// The longest short name the system's tools accept, in bytes.
inline constexpr qsizetype kMaxUnixNameLength = 32;

// The full name written in Latin letters of ASCII ("José Müller" -> "Jose Muller",
// "王小明" -> "wang xiao ming"), lower-cased, keeping only the characters a short name may hold
// (letters, digits, "_" and "-"; the words are joined), cut to kMaxUnixNameLength. None when
// nothing is left or the result does not start with a letter or "_".
std::optional<QString> suggestUnixNameUsingString(const QString& fullName);

}  // namespace halverd
