#include "PropertyListParts.h"
#include "core/HostText.h"

namespace halverd {

namespace plist {

Expected<void> Sink::finish() {
    if (device_) flush();
    if (failure_.isEmpty()) return {};
    return Fault{failure_};
}

void Sink::flush() {
    write(out);
    out.resize(0);  // keeps the capacity
}

void Sink::put(const QByteArray& bytes) {
    if (!device_) {
        out.append(bytes);
        return;
    }
    flush();
    write(bytes);
}

void Sink::write(const QByteArray& bytes) {
    if (failure_.isEmpty() && !bytes.isEmpty() && device_->write(bytes) != bytes.size())
        failure_ = device_->errorString().isEmpty() ? host::text("a write fell short") : device_->errorString();
    flushed_ += uint64_t(bytes.size());
}

}  // namespace plist

namespace {

using plist::Sink;

// Writes the value to the sink; a fault with the reason when XML cannot hold one of its texts.
Expected<void> writeTo(Sink& sink, const Value& value, PropertyListFormat format,
                       const PropertyListProgress& progress) {
    if (value.isNone()) return {};
    switch (format) {
        case PropertyListFormat::Json:
            plist::writeJson(sink, value, progress);
            return {};
        case PropertyListFormat::Binary:
            plist::writeBinary(sink, value, progress);
            return {};
        case PropertyListFormat::Xml:
            return plist::writeXml(sink, value, progress);
    }
    return {};
}

}  // namespace

QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format) {
    QByteArray out;
    Sink sink(out);
    if (!writeTo(sink, value, format, {})) return {};
    return out;
}

Expected<void> writePropertyList(const Value& value, PropertyListFormat format, QIODevice& device,
                                 const PropertyListProgress& progress) {
    Sink sink(device);
    HALVERD_TRY(writeTo(sink, value, format, progress));
    return sink.finish();
}

}  // namespace halverd
