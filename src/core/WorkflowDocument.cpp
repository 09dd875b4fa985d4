#include "core/WorkflowDocument.h"
#include "core/PasswordParameter.h"

#include "core/FileManager.h"
#include "core/PropertyList.h"
#include "core/HostText.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstddef>

namespace halverd {

namespace {
const QString kFormatVersionKey = QStringLiteral("formatVersion");
const QString kActionsKey = QStringLiteral("actions");
const QString kBundleIdentifierKey = QStringLiteral("bundleIdentifier");
const QString kParametersKey = QStringLiteral("parameters");

// The kind of a value with its article ("an array"), in the user's language.
QString article(const Value& v) {
    switch (v.type()) {
        case Value::Type::None:
            return host::text("a none");
        case Value::Type::Boolean:
            return host::text("a boolean");
        case Value::Type::Integer:
            return host::text("an integer");
        case Value::Type::Real:
            return host::text("a real");
        case Value::Type::String:
            return host::text("a string");
        case Value::Type::Data:
            return host::text("a data");
        case Value::Type::Date:
            return host::text("a date");
        case Value::Type::Uid:
            return host::text("a uid");
        case Value::Type::Array:
            return host::text("an array");
        case Value::Type::Dictionary:
            return host::text("a dictionary");
    }
    return host::text("an unknown");
}
}  // namespace

WorkflowDocument::WorkflowDocument() {
    root_.set(kFormatVersionKey, kFormatVersion);
    root_.set(kActionsKey, Array{});
}

Expected<WorkflowDocument> WorkflowDocument::fromValue(const Value& root) {
    auto refuse = [](const QString& why) { return Fault{why}; };
    const Dictionary* dict = root.dictionary();
    if (!dict) return refuse(host::text("the root is %1, not a dictionary").arg(article(root)));

    const Value* version = dict->find(kFormatVersionKey);
    if (!version) return refuse(host::text("\"formatVersion\" is missing"));
    if (!version->integer())
        return refuse(
            host::text("\"formatVersion\" is %1, not the integer %2").arg(article(*version)).arg(kFormatVersion));
    if (*version->integer() != kFormatVersion)
        return refuse(host::text("formatVersion %1 is not supported (this version reads %2)")
                          .arg(*version->integer())
                          .arg(kFormatVersion));

    const Value* actions = dict->find(kActionsKey);
    if (!actions) return refuse(host::text("\"actions\" is missing"));
    if (!actions->array()) return refuse(host::text("\"actions\" is %1, not an array").arg(article(*actions)));
    size_t index = 0;
    for (const Value& entry : *actions->array()) {
        const Dictionary* a = entry.dictionary();
        if (!a) return refuse(host::text("action %1 is %2, not a dictionary").arg(index).arg(article(entry)));
        const Value id = a->value(kBundleIdentifierKey);
        if (!id.string() || id.string()->isEmpty())
            return refuse(host::text("action %1 has no \"bundleIdentifier\" string").arg(index));
        const Value* parameters = a->find(kParametersKey);
        if (parameters && !parameters->dictionary())
            return refuse(
                host::text("\"parameters\" of action %1 is %2, not a dictionary").arg(index).arg(article(*parameters)));
        ++index;
    }
    WorkflowDocument document;
    document.root_ = *dict;
    return document;
}

Expected<WorkflowDocument> WorkflowDocument::fromData(const QByteArray& bytes) {
    return fromValue(HALVERD_TRY(propertyListFromData(bytes)));
}

Expected<WorkflowDocument> WorkflowDocument::load(const QString& path) {
    auto refuse = [&](const QString& why) { return Fault{path + QStringLiteral(": ") + why}; };
    // A file that cannot be reached says why: a folder that may not be entered is no missing file.
    // The file is read in one look; only a failure looks at the path again, to tell a folder.
    int code = 0;
    const std::optional<QByteArray> bytes = FileManager::contentsAtPath(path, &code);
    if (!bytes) {
        if (code == ENOENT) return refuse(host::text("no such file"));
        struct stat status {};
        if (::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode))
            return refuse(host::text("is a folder, not a workflow document"));
        return refuse(host::text("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(code))));
    }
    Expected<WorkflowDocument> document = fromData(*bytes);
    if (!document) return refuse(host::text("not a workflow document: ") + document.faultText());
    return document;
}

QByteArray WorkflowDocument::toData() const { return dataFromPropertyList(Value(root_), PropertyListFormat::Xml); }

Expected<QByteArray> WorkflowDocument::toCheckedData() const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    HALVERD_TRY(writePropertyList(Value(root_), PropertyListFormat::Xml, buffer));
    return bytes;
}

bool WorkflowDocument::holdsClearPassword(const Dictionary& parameters) {
    return halverd::holdsClearPassword(parameters);
}

std::optional<size_t> WorkflowDocument::firstActionWithClearPassword() const {
    for (size_t i = 0; i < actionCount(); ++i)
        if (holdsClearPassword(parameters(i))) return i;
    return std::nullopt;
}

Expected<void> WorkflowDocument::save(const QString& path, SaveAs as) const {
    if (auto index = firstActionWithClearPassword())
        return Fault{path + host::text(": action %1 holds a password in the clear; nothing was written").arg(*index)};
    // A document that cannot be written whole is not written at all: an empty or cut text would
    // replace the old file.
    Expected<QByteArray> data = toCheckedData();
    if (!data) return Fault{path + host::text(": cannot be written: %1; nothing was written").arg(data.faultText())};
    Expected<void> written = as == SaveAs::NewFile ? FileManager::createFileExclusively(path, *data)
                                                   : FileManager::writeFileAtomically(path, *data);
    if (written) return {};
    return Fault{path + host::text(": cannot be written: ") + written.faultText()};
}

const Dictionary* WorkflowDocument::action(size_t index) const {
    const Value* value = root_.find(kActionsKey);
    const Array* actions = value ? value->array() : nullptr;
    if (!actions || index >= actions->size()) return nullptr;
    return (*actions)[index].dictionary();
}

Dictionary* WorkflowDocument::action(size_t index) {
    Value* actions = root_.find(kActionsKey);
    Array* list = actions ? actions->mutableArray() : nullptr;
    if (!list || index >= list->size()) return nullptr;
    return (*list)[index].mutableDictionary();
}

size_t WorkflowDocument::actionCount() const {
    const Value* value = root_.find(kActionsKey);
    const Array* actions = value ? value->array() : nullptr;
    return actions ? actions->size() : 0;
}

QString WorkflowDocument::bundleIdentifier(size_t index) const {
    const Dictionary* a = action(index);
    return a ? a->value(kBundleIdentifierKey).toString() : QString();
}

Dictionary WorkflowDocument::parameters(size_t index) const {
    const Dictionary* a = action(index);
    const Value* value = a ? a->find(kParametersKey) : nullptr;
    const Dictionary* p = value ? value->dictionary() : nullptr;
    return p ? *p : Dictionary();
}

void WorkflowDocument::setParameters(size_t index, Dictionary parameters) {
    if (Dictionary* a = action(index)) a->set(kParametersKey, std::move(parameters));
}

void WorkflowDocument::appendAction(const QString& bundleIdentifier, Dictionary parameters) {
    insertAction(actionCount(), bundleIdentifier, std::move(parameters));
}

void WorkflowDocument::insertAction(size_t index, const QString& bundleIdentifier, Dictionary parameters) {
    Value* actions = root_.find(kActionsKey);
    if (!actions || !actions->array()) {
        root_.set(kActionsKey, Array{});
        actions = root_.find(kActionsKey);
    }
    Array& list = *actions->mutableArray();
    list.insert(list.begin() + std::ptrdiff_t(std::min(index, list.size())),
                Value(Dictionary{{kBundleIdentifierKey, bundleIdentifier}, {kParametersKey, std::move(parameters)}}));
}

bool WorkflowDocument::removeAction(size_t index) {
    Value* actions = root_.find(kActionsKey);
    if (!actions || !actions->array() || index >= actions->array()->size()) return false;
    Array& list = *actions->mutableArray();
    list.erase(list.begin() + std::ptrdiff_t(index));
    return true;
}

}  // namespace halverd
