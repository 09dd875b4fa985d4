// Reading: which reader a document is for (PropertyListXmlReader.cpp, PropertyListBinaryReader.cpp).
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <cstdint>
#include <limits>

namespace halverd {

QString plist::depthFault() { return host::text("nested deeper than %1 levels").arg(plist::kMaxDepth); }

namespace {

enum class Form { Binary, Xml };

// Which reader the bytes are for, or why they are no property list.
Expected<Form> formOf(const QByteArray& bytes) {
    if (bytes.isEmpty()) return Fault{host::text("the file is empty")};
    if (uint64_t(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return Fault{host::text("the file is too large for a property list")};
    if (bytes.startsWith("bplist00")) return Form::Binary;
    // A text property list must at least begin like XML; anything else is no property list, and
    // the XML reader need not look at it. A UTF-8 byte-order mark, which editors write, may come
    // first.
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    if (i >= bytes.size() || bytes[i] != '<') return Fault{host::text("neither an XML nor a binary property list")};
    return Form::Xml;
}

}  // namespace

Expected<Value> propertyListFromData(const QByteArray& bytes) {
    const Expected<Form> form = formOf(bytes);
    if (!form) return form.fault();
    return *form == Form::Binary ? plist::readBinary(bytes) : plist::readXml(bytes);
}

Expected<Value> propertyListFromData(QByteArray&& bytes) {
    const Expected<Form> form = formOf(bytes);
    if (!form) {
        bytes = QByteArray();
        return form.fault();
    }
    if (*form == Form::Xml) return plist::readXml(std::move(bytes));
    const QByteArray taken = std::move(bytes);
    bytes = QByteArray();
    return plist::readBinary(taken);
}

}  // namespace halverd
