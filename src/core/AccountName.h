#pragma once
// The rule for the login name of a new person's account, one for every place that makes or
// writes one (Create Accounts, export).

#include <QString>

namespace halverd {

// The rule a name follows where the image names none of its own: a lower-case letter or "_",
// then lower-case letters, digits, "_" and "-".
inline constexpr char kAccountNameRule[] = "^[a-z_][-a-z0-9_]*$";

// Whether `name` can be the login name of a new person: not empty, at most 32 bytes, not
// starting with "-", no ":", "/", white space or control character, not "." or "..", not
// "root"; and it matches `rule` (a regular expression, such as adduser.conf's NAME_REGEX; an
// empty or invalid one is kAccountNameRule).
bool isValidAccountName(const QString& name, const QString& rule = {});

}  // namespace halverd
