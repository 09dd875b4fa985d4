#pragma once
// Compiled message catalogs (the GNU .mo format): the localized texts of a bundle, read by this
// code itself so that a lookup never depends on setlocale() or on the language's system locale
// being generated. Both byte orders are read; every offset and length is checked against the
// file's size, so a damaged file is refused instead of read past its end.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace halverd {

class MessageCatalog {
public:
    // The catalog in the bytes, or nothing (with a one-line reason in `error`) when they are not
    // a catalog or are damaged.
    static std::optional<MessageCatalog> fromData(const QByteArray& bytes, QString* error = nullptr);

    // The catalog at the path, loaded at the first request and kept for the process; null when
    // the file is missing, unreadable or damaged (that answer is kept as well).
    static std::shared_ptr<const MessageCatalog> catalogAtPath(const QString& path);

    // The text of a message (UTF-8 catalogs); nothing when the catalog has none or an empty one.
    // Of a message with plural forms, the singular text is given.
    std::optional<QString> translation(const QString& key) const;
    qsizetype size() const { return messages_.size(); }

private:
    QHash<QByteArray, QString> messages_;
};

}  // namespace halverd
