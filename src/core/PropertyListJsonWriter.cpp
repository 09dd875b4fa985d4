// The JSON writer.
#include "PropertyListParts.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace halverd::plist {

namespace {

// QJsonObject sorts its keys, so the structure is laid out here (in the value's own order, with
// the indentation QJsonDocument uses) and every scalar is encoded by QJsonDocument itself.

QByteArray jsonScalar(const QJsonValue& v) {
    QByteArray doc = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);  // strip the surrounding [ ]
}

// A string goes out as its UTF-8 text in quotes when nothing in it needs an escape (no quote,
// backslash or control character: the common case by far); QJsonDocument encodes the others.
void appendJsonString(QStringView text, QByteArray& out) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c == u'"' || c == u'\\' || c.unicode() == 0x7F || c.isSurrogate()) {
            out += jsonScalar(QJsonValue(text.toString()));
            return;
        }
    }
    out += '"';
    out += text.toUtf8();
    out += '"';
}

// The same for a string held as bytes: ASCII, so the bytes are its UTF-8 text.
void appendJsonString(QLatin1StringView text, QByteArray& out) {
    for (char c : text) {
        if (uchar(c) < 0x20 || c == '"' || c == '\\' || c == 0x7F) {
            out += jsonScalar(QJsonValue(QString(text)));
            return;
        }
    }
    out += '"';
    out.append(text.data(), text.size());
    out += '"';
}

QString isoDate(const Date& date) {
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    double ms = std::round(date.secondsSince2001 * 1000.0);
    if (!std::isfinite(ms)) ms = 0;
    QDateTime t = epoch.addMSecs(qint64(ms));
    return t.toString(qint64(ms) % 1000 == 0 ? Qt::ISODate : Qt::ISODateWithMs);
}

void writeJsonValue(const Value& value, int indent, Sink& sink, const PropertyListProgress* progress);
void writeJsonItemsInBlocks(const Array& items, size_t at, bool noneYet, const BlockPlan& plan, uint64_t lead,
                            Sink& sink, const PropertyListProgress* progress);

void newline(QByteArray& out, int level) {
    out += '\n';
    out.append(level * 4, ' ');
}

void writeJsonArray(const Array& items, int indent, Sink& sink, const PropertyListProgress* progress) {
    QByteArray& out = sink.out;
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    // The root array (a run's items) goes on in blocks on other threads once it shows itself long.
    const BlockPlan plan = indent == 0 ? blockPlan() : BlockPlan{};
    const uint64_t start = sink.position();
    bool first = true;
    for (size_t i = 0; i < items.size(); ++i) {
        if (plan.threads > 1 && goesOnInBlocks(plan, i, items.size(), sink.position() - start)) {
            writeJsonItemsInBlocks(items, i, first, plan, sink.position() - start, sink, progress);
            break;
        }
        if (items[i].isNone()) continue;
        if (!first) out += ',';
        first = false;
        newline(out, indent + 1);
        writeJsonValue(items[i], indent + 1, sink, nullptr);
        sink.spill();
        if (progress) (*progress)(i + 1);
    }
    newline(out, indent);
    out += ']';
}

// The root array's items from `at` on, in blocks, as the loop above writes them: a comma before
// every item but the array's first that is not none.
void writeJsonItemsInBlocks(const Array& items, size_t at, bool noneYet, const BlockPlan& plan, uint64_t lead,
                            Sink& sink, const PropertyListProgress* progress) {
    size_t firstItem = noneYet ? at : 0;
    while (noneYet && firstItem < items.size() && items[firstItem].isNone()) ++firstItem;
    auto write = [&items, firstItem](QByteArray& out, size_t begin, size_t end, const std::atomic<size_t>& stop,
                                     BlockFault*) {
        Sink block(out);
        for (size_t i = begin; i < end; ++i) {
            if (i >= stop.load(std::memory_order_relaxed)) return false;
            if (items[i].isNone()) continue;
            if (i > firstItem) out += ',';
            newline(out, 1);
            writeJsonValue(items[i], 1, block, nullptr);
        }
        return true;
    };
    QString fault;  // JSON holds every text
    writeInBlocks(sink, items, at, plan, lead, write, false, progress, &fault);
}

void writeJsonDictionary(const Dictionary& entries, int indent, Sink& sink, const PropertyListProgress* progress) {
    QByteArray& out = sink.out;
    if (entries.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    size_t done = 0;
    for (const auto& [key, item] : entries) {
        if (!first) out += ',';
        first = false;
        newline(out, indent + 1);
        appendJsonString(key, out);
        out += ": ";
        writeJsonValue(item, indent + 1, sink, nullptr);
        sink.spill();
        if (progress) (*progress)(++done);
    }
    newline(out, indent);
    out += '}';
}

void writeJsonValue(const Value& value, int indent, Sink& sink, const PropertyListProgress* progress) {
    QByteArray& out = sink.out;
    switch (value.type()) {
        case Value::Type::None:
            out += "null";
            return;
        case Value::Type::Boolean:
            out += *value.boolean() ? "true" : "false";
            return;
        case Value::Type::Integer:
            appendNumber(out, *value.integer());
            return;
        case Value::Type::Real:
            // JSON has no form for infinities and NaN; QJsonDocument writes them as null.
            out += jsonScalar(QJsonValue(*value.real()));
            return;
        case Value::Type::String:
            if (value.isAsciiString())
                appendJsonString(value.asciiView(), out);
            else
                appendJsonString(value.utf16View(), out);
            return;
        case Value::Type::Data:
            // Base64 text needs no escape.
            out += '"';
            out += borrowedBytes(value.dataView()).toBase64();
            out += '"';
            return;
        case Value::Type::Date:
            out += jsonScalar(QJsonValue(isoDate(*value.date())));
            return;
        case Value::Type::Uid:
            appendNumber(out, value.uid()->value);
            return;
        case Value::Type::Array:
            writeJsonArray(*value.array(), indent, sink, progress);
            return;
        case Value::Type::Dictionary:
            writeJsonDictionary(*value.dictionary(), indent, sink, progress);
            return;
    }
}

}  // namespace

void writeJson(Sink& sink, const Value& root, const PropertyListProgress& progress) {
    writeJsonValue(root, 0, sink, progress ? &progress : nullptr);
    sink.out += '\n';
}

}  // namespace halverd::plist
