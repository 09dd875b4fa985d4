#pragma once
// Property lists: reading XML and binary ones, writing XML, binary and JSON (libplist's C API
// behind RAII; JSON through QtCore). Data is written to JSON as a base64 string, a date as an
// ISO 8601 string.

#include "support/platform/Value.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halverd {

enum class PropertyListFormat { Xml, Binary, Json };

// The root of an XML or binary property list; nothing, with a one-line reason in `error`, when
// the bytes are no property list.
std::optional<Value> propertyListFromData(const QByteArray& bytes, QString* error = nullptr);

// The position of the first character that no XML document can hold (a control character other
// than a tab or a line end, U+FFFE or U+FFFF), or none.
std::optional<qsizetype> firstCharacterXmlCannotHold(QStringView text);

// Why the value cannot be written as an XML property list (one of its strings or keys holds such a
// character), or none when it can. Binary and JSON hold every text.
std::optional<QString> whyXmlCannotHold(const Value& value);

// The property list in the given format. A none value has no form: the result is empty.
QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format);

}  // namespace halverd
