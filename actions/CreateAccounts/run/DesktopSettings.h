#pragma once
// What the desktop reads of an account: the key files of
// the account service and of the display managers (edited with GLib's key-file parser, which
// keeps every other line and comment as it was).

#include "core/Expected.h"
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
// file). A fault with GLib's reason when the existing bytes are no key file.
Expected<QByteArray> keyFileWithValues(const std::optional<QByteArray>& existing,
                                       const std::vector<KeyFileValue>& values);

// Nothing when the bytes read as a key file; a fault with GLib's reason when they do not.
Expected<void> isKeyFile(const QByteArray& bytes);

}  // namespace halverd::accounts
