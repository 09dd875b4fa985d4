#include "PropertyListParts.h"
#include "core/HostText.h"

namespace halverd {

namespace plist {

bool Sink::finish(QString* reason) {
    if (device_) flush();
    if (failure_.isEmpty()) return true;
    if (reason) *reason = failure_;
    return false;
}

void Sink::flush() {
    if (failure_.isEmpty() && !out.isEmpty() && device_->write(out) != out.size())
        failure_ = device_->errorString().isEmpty() ? host::text("a write fell short") : device_->errorString();
    flushed_ += uint64_t(out.size());
    out.resize(0);  // keeps the capacity
}

}  // namespace plist

namespace {

using plist::Sink;

// Writes the value to the sink; false with the reason when XML cannot hold one of its texts.
bool writeTo(Sink& sink, const Value& value, PropertyListFormat format, const PropertyListProgress& progress,
             QString* why) {
    if (value.isNone()) return true;
    switch (format) {
        case PropertyListFormat::Json:
            plist::writeJson(sink, value, progress);
            return true;
        case PropertyListFormat::Binary:
            plist::writeBinary(sink, value, progress);
            return true;
        case PropertyListFormat::Xml:
            return plist::writeXml(sink, value, progress, why);
    }
    return true;
}

}  // namespace

QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format) {
    QByteArray out;
    Sink sink(out);
    if (!writeTo(sink, value, format, {}, nullptr)) return {};
    return out;
}

bool writePropertyList(const Value& value, PropertyListFormat format, QIODevice& device, PropertyListWriteError* error,
                       const PropertyListProgress& progress) {
    Sink sink(device);
    QString why;
    if (!writeTo(sink, value, format, progress, &why)) {
        if (error) *error = {true, why};
        return false;
    }
    if (!sink.finish(&why)) {
        if (error) *error = {false, why};
        return false;
    }
    return true;
}

}  // namespace halverd
