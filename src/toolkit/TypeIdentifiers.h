#pragma once
// The type-identifier service: types are named by their MIME names ("image/png").

#include <QString>
#include <QStringList>

namespace halverd::TypeIdentifiers {

// The preferred file-name extension of the type, without a period; "" when it has none or the
// type is unknown.
QString preferredFilenameExtension(const QString& type);

// The image types the toolkit's images can load, in the image reader's order.
QStringList readableImageTypes();

}  // namespace halverd::TypeIdentifiers
