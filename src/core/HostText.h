#pragma once
// The host's own texts in the user's language: its messages, its help, its prompts and the
// editor's labels, from the "halverd" catalogs of the host's data folder
// (DATA/locale/LANG/LC_MESSAGES/halverd.mo). The English text is the key, so a text that no
// catalog has is shown as it is written.

#include <QString>

#include <memory>

namespace halverd {

class Bundle;

namespace host {

// The bundle of the host's data folder, whose "halverd" table holds the host's texts.
std::shared_ptr<Bundle> bundle();
inline constexpr const char* kCatalogName = "halverd";

// The text in the user's language.
QString text(const char* english);
QString text(const QString& english);
// The form of a text with a count that the language's rule gives for `n`, with "%1" in it
// replaced by the count ("1 item" / "%1 items"); the other place holders ("%2"...) stay for the
// caller's arg(), which fills the lowest one first.
QString plural(const char* singular, const char* plural, qint64 n);

}  // namespace host
}  // namespace halverd
