#pragma once
// The rule of a restricted text: at most a number of UTF-16 code units and, when it enforces a
// character set, only characters of that set. The formatter of a form's field (QIMFormatter)
// applies it to every edit; the command line applies the same rule to the values it stores, so
// that the two never disagree. Needs no display.

#include "core/CharacterSet.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace halverd {

// The longest full name the form takes.
inline constexpr int64_t kFullNameMaxLength = 256;

struct QIMTextRule {
    int64_t maxLength = 0;
    std::shared_ptr<const CharacterSet> characterSet;
    bool enforcesCharacterSet = false;

    // Whether the text keeps to the rule. A rule told to enforce a set it does not hold allows no
    // character at all.
    bool accepts(const QString& text) const;

    // A full name: any characters, at most kFullNameMaxLength code units.
    static QIMTextRule fullName();
    // A computer name: any characters, at most 63 code units.
    static QIMTextRule computerName();
    // A short (login) name: ASCII letters, digits, "_" and "-", at most 255 code units.
    static QIMTextRule unixName();
};

}  // namespace halverd
