/*
 * Answers from Qt's MIME database and its image reader, so the results depend on the MIME data and
 * image plugins present at run time.
 */
#include "toolkit/TypeIdentifiers.h"

#include <QImageReader>
#include <QMimeDatabase>
#include <QMimeType>

namespace halverd::TypeIdentifiers {

QString preferredFilenameExtension(const QString& type) {
    QMimeType mime = QMimeDatabase().mimeTypeForName(type);
    if (!mime.isValid()) return QString();
    return mime.preferredSuffix();
}

QStringList readableImageTypes() {
    QStringList types;
    const QList<QByteArray> names = QImageReader::supportedMimeTypes();
    types.reserve(names.size());
    // MIME names are plain ASCII, so Latin-1 loses nothing.
    for (const QByteArray& name : names) types.append(QString::fromLatin1(name));
    return types;
}

}  // namespace halverd::TypeIdentifiers
