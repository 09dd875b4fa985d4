#pragma once
// The error object that an action hands back to the host: a domain, a signed code and a
// user-information dictionary whose one entry is the localized description.

#include "core/Value.h"

#include <QString>
#include <cstdint>

namespace halverd {

// The user-information key of an error's localized description.
inline constexpr char16_t kLocalizedDescriptionKey[] = u"localizedDescription";

struct Error {
    QString domain;
    int64_t code = 0;
    Dictionary userInfo;

    // The localized description, or "" when the error carries none.
    QString localizedDescription() const { return userInfo.value(kLocalizedDescriptionKey).toString(); }
};

}  // namespace halverd
