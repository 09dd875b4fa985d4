#pragma once
// Text for messages: what a user, a document or the environment gave (a key, a name, a file
// name) is shown as it stands, except for control characters, which would reach the terminal as
// commands (an escape sequence) or break the one line of a message (a line feed).

#include <QString>
#include <QStringView>

namespace halverd {

// The text with every control character (U+0000 to U+001F, U+007F to U+009F) and every character
// that breaks a line or reorders the text after it on screen (U+2028, U+2029, the bidirectional
// controls) written as an escape: \t, \n, \r, \v, \f, \a, \b, \e (U+001B), \xNN for the
// other C0 ones and DEL, \uNNNN for the rest. Everything else, non-ASCII letters included, stays.
QString printableText(QStringView text);

// The same for a whole message line: a line end at its end stays one.
QString printableLine(QStringView line);

// Writes `line` to the standard error stream as printableText() shows it, in the locale's
// encoding, with a line end: the one way the core and the toolkit report what no caller can
// take (a trace that cannot be written, a failed assertion). Unbuffered, so that it is out
// before an abort.
void printErrorLine(QStringView line);

}  // namespace halverd
