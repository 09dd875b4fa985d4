#pragma once
// What the desktop reads of an account: the key files of
// the account service and of the display managers (edited with GLib's key-file parser, which
// keeps every other line and comment as it was).

#include "core/LocaleServices.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace halverd::accounts {

// The locale name of a language: localeNameForLanguage (src/core/LocaleServices.h).
using halverd::localeNameForLanguage;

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
