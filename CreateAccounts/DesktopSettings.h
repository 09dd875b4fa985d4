#pragma once
// What the desktop reads of an account: the locale name of its language, and the key files of
// the account service and of the display managers (edited with GLib's key-file parser, which
// keeps every other line and comment as it was).

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace halverd::accounts {

// The UTF-8 locale name of a language identifier, completed with its likely region:
// "de" -> "de_DE.UTF-8", "zh_Hans" -> "zh_CN.UTF-8", "pt-BR" -> "pt_BR.UTF-8". A language whose
// likely region is no country gives the language alone ("eo.UTF-8"); an empty or malformed
// identifier gives nothing.
std::optional<QString> localeNameForLanguage(const QString& identifier);

struct KeyFileValue {
    QString group;
    QString key;
    QString value;
};

// The key file's bytes with the values set: `existing` is the file as it is (none for a new
// file). Nothing, and GLib's reason in `error`, when the existing bytes are no key file.
std::optional<QByteArray> keyFileWithValues(const std::optional<QByteArray>& existing,
                                            const std::vector<KeyFileValue>& values, QString* error = nullptr);

// Whether the bytes read as a key file; GLib's reason in `error` when they do not.
bool isKeyFile(const QByteArray& bytes, QString* error = nullptr);

}  // namespace halverd::accounts
