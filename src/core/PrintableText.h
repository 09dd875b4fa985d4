#pragma once
// Text for messages: what a user, a document or the environment gave (a key, a name, a file
// name) is shown as it stands, except for control characters, which would reach the terminal as
// commands (an escape sequence) or break the one line of a message (a line feed).

#include <QString>
#include <QStringView>

namespace halverd {

// The text with every control character (U+0000 to U+001F, U+007F to U+009F), line or
// paragraph separator (U+2028, U+2029) and bidirectional control (U+061C, U+200E, U+200F,
// U+202A to U+202E, U+2066 to U+2069) written as an escape: \t, \n, \r, \v, \f, \a, \b,
// \e (U+001B), \xNN for the other C0 ones and DEL, \uNNNN for the others. Everything else,
// non-ASCII letters included, stays.
QString printableText(QStringView text);

// The same for a whole message line: a line end at its end stays one.
QString printableLine(QStringView line);

}  // namespace halverd
