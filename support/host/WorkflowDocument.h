#pragma once
// The workflow document: a property list whose root dictionary holds
//   {"formatVersion": 1, "actions": [{"bundleIdentifier": ID, "parameters": {...}}, ...]}.
// It is read as XML or binary and written as XML. Keys that this version does not know, of the
// document and of its actions, are kept as they are and written back on save.

#include "support/platform/Value.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halverd {

class WorkflowDocument {
public:
    static constexpr int kFormatVersion = 1;

    // A new document without actions.
    WorkflowDocument();

    // The document in the file. On failure `error` receives one line naming the file and the
    // fault ("PATH: reason").
    static std::optional<WorkflowDocument> load(const QString& path, QString* error = nullptr);
    // The document in the bytes; on failure `reason` receives the fault alone.
    static std::optional<WorkflowDocument> fromData(const QByteArray& bytes, QString* reason = nullptr);
    // A document made from a root value, checked as load() checks it.
    static std::optional<WorkflowDocument> fromValue(const Value& root, QString* reason = nullptr);

    // The XML property list of the document.
    QByteArray toData() const;
    // Writes the document atomically; the old file stays whole on failure, and `error` receives
    // one line naming the file and the fault. A document in which an action holds a password in
    // the clear is never written. `asNewFile`: only when no file is at the path yet (one that
    // appears there meanwhile is never replaced).
    bool save(const QString& path, QString* error = nullptr, bool asNewFile = false) const;

    // Whether parameters hold a password in the clear: a "password" that is neither empty, the
    // eight-bullet placeholder nor a whole variable reference "$(NAME)". A value that is not text
    // counts as clear as well.
    static bool holdsClearPassword(const Dictionary& parameters);
    // The first action whose parameters hold a password in the clear, or none.
    std::optional<size_t> firstActionWithClearPassword() const;

    size_t actionCount() const;
    QString bundleIdentifier(size_t index) const;
    // The stored parameters of an action; empty when the document stores none.
    Dictionary parameters(size_t index) const;
    void setParameters(size_t index, Dictionary parameters);
    void appendAction(const QString& bundleIdentifier, Dictionary parameters);
    // Puts the action before the one at `index` (at the end when `index` is the count).
    void insertAction(size_t index, const QString& bundleIdentifier, Dictionary parameters);
    // Removes the action at `index`; false when there is none.
    bool removeAction(size_t index);

    const Dictionary& root() const { return root_; }

private:
    Dictionary* action(size_t index);
    const Dictionary* action(size_t index) const;
    Dictionary root_;
};

}  // namespace halverd
