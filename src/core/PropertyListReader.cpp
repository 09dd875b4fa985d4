// Reading: which reader a document is for (PropertyListXmlReader.cpp, PropertyListBinaryReader.cpp).
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <cstdint>
#include <limits>

namespace halverd {

QString plist::depthFault() { return host::text("nested deeper than %1 levels").arg(plist::kMaxDepth); }

Expected<Value> propertyListFromData(const QByteArray& bytes) {
    if (bytes.isEmpty()) return Fault{host::text("the file is empty")};
    if (uint64_t(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return Fault{host::text("the file is too large for a property list")};
    if (bytes.startsWith("bplist00")) return plist::readBinary(bytes);
    // A text property list must at least begin like XML; anything else is no property list, and
    // the XML reader need not look at it. A UTF-8 byte-order mark, which editors write, may come
    // first.
    qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    if (i >= bytes.size() || bytes[i] != '<') return Fault{host::text("neither an XML nor a binary property list")};
    return plist::readXml(bytes);
}

Expected<Value> propertyListFromData(QByteArray&& bytes) {
    const QByteArray taken = std::move(bytes);
    bytes = QByteArray();
    return propertyListFromData(taken);
}

}  // namespace halverd
