#pragma once
// The workflow document: a property list whose root dictionary holds
//   {"formatVersion": 1, "actions": [{"bundleIdentifier": ID, "parameters": {...}}, ...]}.
// It is read as XML or binary and written as XML. Keys that this version does not know, of the
// document and of its actions, are kept as they are and written back on save.

#include "core/Expected.h"
#include "core/Value.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace halverd {

class WorkflowDocument {
public:
    static constexpr int kFormatVersion = 1;

    // A new document without actions.
    WorkflowDocument();

    // The document in the file; its fault is one line naming the file and the fault ("PATH:
    // reason").
    static Expected<WorkflowDocument> load(const QString& path);
    // The document in the bytes; its fault is the fault alone.
    static Expected<WorkflowDocument> fromData(const QByteArray& bytes);
    // A document made from a root value, checked as load() checks it.
    static Expected<WorkflowDocument> fromValue(const Value& root);

    // The XML property list of the document (empty when XML cannot hold one of its texts).
    QByteArray toData() const;
    // The same, or a fault naming the text that XML cannot hold: what a save writes.
    Expected<QByteArray> toCheckedData() const;
    enum class SaveAs {
        Replacement,  // atomically, in place of what is there
        NewFile,      // only when no file is at the path yet (one that appears there meanwhile is never replaced)
    };
    // Writes the document; the old file stays whole on failure, and the fault is one line naming
    // the file and the fault. A document in which an action holds a password in the clear is
    // never written.
    Expected<void> save(const QString& path, SaveAs as = SaveAs::Replacement) const;

    // Whether parameters hold a password in the clear (src/core/PasswordParameter.h).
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
