#pragma once
// Property lists: reading XML and binary ones (libplist's C API behind RAII, after guards on
// depth, on the values that shared references build and on well-formedness), writing XML, binary
// and JSON (writers of our own that stream from the values, linear in them). Data is written to
// JSON as a base64 string, a date as an ISO 8601 string.

#include "core/Expected.h"
#include "core/Value.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>

namespace halverd {

enum class PropertyListFormat { Xml, Binary, Json };

// The root of an XML or binary property list; a fault with a one-line reason when the bytes are
// no property list.
Expected<Value> propertyListFromData(const QByteArray& bytes);
// The same, letting the bytes go (they are emptied) before the value is built: the text, the
// reader's tree and the value are never held all three at once.
Expected<Value> propertyListFromData(QByteArray&& bytes);

// The position of the first character that no XML document can hold (a control character other
// than a tab or a line end, U+FFFE or U+FFFF), or none.
std::optional<qsizetype> firstCharacterXmlCannotHold(QStringView text);

// Why the value cannot be written as an XML property list (one of its strings or keys holds such a
// character), or none when it can. Binary and JSON hold every text.
std::optional<QString> whyXmlCannotHold(const Value& value);

// The property list in the given format. A none value has no form: the result is empty; so is
// the XML form of a value that XML cannot hold.
QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format);

// Told how many elements of the root (an array's items, a dictionary's entries) are written.
using PropertyListProgress = std::function<void(size_t done)>;

// Writes the property list to the device as it goes, never holding the whole text. A none value
// writes nothing. A fault with a one-line reason when XML cannot hold one of the value's texts
// (what was written up to there stays written; whyXmlCannotHold() then names the same text) or
// the device fails.
Expected<void> writePropertyList(const Value& value, PropertyListFormat format, QIODevice& device,
                                 const PropertyListProgress& progress = {});

}  // namespace halverd
