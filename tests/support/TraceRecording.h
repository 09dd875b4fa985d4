#pragma once
// Test helpers: the activity-log lines an action posts, and compact views of recorded traces.
#include "core/DiagnosticMessages.h"
#include "core/NotificationCenter.h"
#include "core/PropertyList.h"

#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace halverd {
// Values print as JSON in failure messages.
inline void PrintTo(const Value& v, std::ostream* os) {
    *os << (v.isNone() ? QByteArray("<none>") : dataFromPropertyList(v, PropertyListFormat::Json)).toStdString();
}
inline void PrintTo(const Dictionary& d, std::ostream* os) { PrintTo(Value(d), os); }
}  // namespace halverd

namespace halverd::testing {

// Collects the lines of "ImageLoggerLogAMessage" while it lives, with the object that posted each.
class ActivityLog {
public:
    ActivityLog()
        : observer_(QString::fromUtf16(kLogMessageNotification), [this](const Notification& n) {
              lines.append(n.userInfo.value(kLogMessageKey).toString());
              senders.push_back(n.object);
              userInfoSizes.push_back(n.userInfo.size());
          }) {}
    QStringList lines;
    std::vector<const void*> senders;
    std::vector<size_t> userInfoSizes;

private:
    ScopedObserver observer_;
};

// A logged message as (domain, level, text, values) in plain text, for readable comparisons.
struct Trace {
    QString domain;
    int level;
    QString text;
    std::vector<std::pair<QString, QString>> values;
    friend bool operator==(const Trace&, const Trace&) = default;
};

inline std::vector<Trace> tracesOf(const RecordingDiagnosticMessages& r) {
    std::vector<Trace> out;
    for (const auto& m : r.logged) {
        Trace t{QString::fromUtf8(m.domain), m.level, QString::fromUtf8(m.text), {}};
        for (const auto& [k, v] : m.values) t.values.emplace_back(QString::fromUtf8(k), QString::fromUtf8(v));
        out.push_back(std::move(t));
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const Trace& t) {
    os << "{" << t.domain.toStdString() << " level " << t.level << " text \"" << t.text.toStdString() << "\"";
    for (const auto& [k, v] : t.values) os << " " << k.toStdString() << "=" << v.toStdString();
    return os << "}";
}

}  // namespace halverd::testing

// Readable failure messages for lists of lines.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << "{";
    for (const QString& s : list) *os << " \"" << s.toStdString() << "\"";
    *os << " }";
}
inline void PrintTo(const QString& s, std::ostream* os) { *os << "\"" << s.toStdString() << "\""; }
QT_END_NAMESPACE
