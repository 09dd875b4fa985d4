#include "actions/AccountOptions/run/AccountOptionsAction.h"

#include "actions/AccountOptions/run/AuthorizedKeyCheck.h"
#include "core/AccountOptionRules.h"
#include "core/Bundle.h"
#include "core/VariableReference.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace halverd {

namespace {

namespace rules = account_options;

constexpr char16_t kUserArray[] = u"kUserArrayKey";

// The record keys whose values are lists: a second action naming the same record adds to them.
bool isListKey(const QString& key) {
    return key == QStringView(rules::kExtraGroupsKey) || key == QStringView(rules::kSshAuthorizedKeysKey);
}

QString shellProblemKey(rules::ShellProblem problem) {
    switch (problem) {
        case rules::ShellProblem::NotAbsolute:
            return QStringLiteral("shellNotAbsoluteErrorMessage");
        case rules::ShellProblem::BadCharacter:
            return QStringLiteral("shellCharacterErrorMessage");
        case rules::ShellProblem::BadComponent:
            return QStringLiteral("shellComponentErrorMessage");
        case rules::ShellProblem::TooLong:
            return QStringLiteral("shellTooLongErrorMessage");
    }
    return {};
}

QString userIdProblemKey(rules::UserIdProblem problem) {
    switch (problem) {
        case rules::UserIdProblem::NotDigits:
            return QStringLiteral("userIdDigitsErrorMessage");
        case rules::UserIdProblem::OutOfRange:
            return QStringLiteral("userIdRangeErrorMessage");
        case rules::UserIdProblem::Reserved:
            return QStringLiteral("userIdReservedErrorMessage");
    }
    return {};
}

// The place in the item's record list of the record the options go to; nothing when the item has
// none such.
std::optional<size_t> recordPlace(const Value& item, const QString& shortName) {
    const Dictionary* fields = item.dictionary();
    const Value* list = fields ? fields->find(kUserArray) : nullptr;
    const Array* records = list ? list->array() : nullptr;
    if (!records) return std::nullopt;
    for (size_t place = records->size(); place-- > 0;) {
        const Dictionary* record = (*records)[place].dictionary();
        if (!record) continue;
        if (shortName.isEmpty() || record->value(u"shortName").toString() == shortName) return place;
    }
    return std::nullopt;
}

void addOptions(Dictionary& record, const Dictionary& options) {
    for (const auto& [key, value] : options) {
        const Value* before = record.find(key);
        if (!isListKey(key) || !before || !before->array() || !value.array()) {
            record.set(key, value);
            continue;
        }
        Array merged = *before->array();
        for (const Value& entry : *value.array())
            if (std::find(merged.begin(), merged.end(), entry) == merged.end()) merged.push_back(entry);
        record.set(key, Value(std::move(merged)));
    }
}

}  // namespace

AccountOptionsAction::~AccountOptionsAction() = default;

QString AccountOptionsAction::localizedText(const QString& key, const QStringList& arguments) const {
    QString text = bundle() ? bundle()->localizedStringForKey(key, QString(), QString()) : key;
    if (arguments.size() == 1) return text.arg(arguments[0]);
    if (arguments.size() == 2) return text.arg(arguments[0], arguments[1]);
    if (arguments.size() == 3) return text.arg(arguments[0], arguments[1], arguments[2]);
    return text;
}

Error AccountOptionsAction::errorWithText(const QString& text, const SourceLocation& where) {
    sendTraceMessage(text, getActionDetail(), QStringLiteral("failure"), where);
    return errorForCode(0, text);
}

Fault AccountOptionsAction::optionFault(const QString& key, const QStringList& arguments) const {
    return Fault{localizedText(key, arguments)};
}

Expected<Value> AccountOptionsAction::checkedShell(const QString& shell) const {
    if (auto problem = rules::checkShellPath(shell)) return optionFault(shellProblemKey(*problem), {shell});
    return Value(shell);
}

Expected<Value> AccountOptionsAction::checkedGroups(const QString& list) const {
    Array groups;
    for (const QString& group : rules::splitGroupList(list)) {
        if (!rules::isValidGroupName(group)) return optionFault(QStringLiteral("groupNameErrorMessage"), {group});
        groups.push_back(group);
    }
    return groups.empty() ? Value() : Value(std::move(groups));
}

Expected<Value> AccountOptionsAction::checkedUserId(const QString& uid) const {
    const rules::UserIdReading reading = rules::readUserId(uid);
    if (!reading.uid) return optionFault(userIdProblemKey(*reading.problem), {uid});
    return Value(int64_t(*reading.uid));
}

Expected<Value> AccountOptionsAction::checkedAuthorizedKeys(const QString& text) const {
    Array keys;
    const QStringList lines = rules::authorizedKeyLines(text);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const rules::KeyCheck check = rules::checkAuthorizedKey(lines[i]);
        if (check.outcome == rules::KeyCheck::Outcome::ToolFailed)
            return optionFault(QStringLiteral("keyToolErrorMessage"), {check.detail});
        if (check.outcome == rules::KeyCheck::Outcome::Invalid)
            return optionFault(QStringLiteral("keyInvalidErrorMessage"), {QString::number(i + 1), check.detail});
        if (std::find(keys.begin(), keys.end(), Value(lines[i])) == keys.end()) keys.push_back(lines[i]);
    }
    return keys.empty() ? Value() : Value(std::move(keys));
}

Expected<void> AccountOptionsAction::recordOption(Dictionary& options, const char16_t* parameter,
                                                  const char16_t* recordKey, OptionCheck check,
                                                  bool keepReferences) const {
    const QString text = parameters().value(parameter).toString().trimmed();
    if (text.isEmpty()) return {};
    // A reference the run was not given filled in is refused, naming it; an export keeps it, to
    // refuse it in its own words.
    if (hasVariableReferenceForm(text)) {
        if (!keepReferences)
            return optionFault(QStringLiteral("referenceErrorMessage"), {QString::fromUtf16(parameter), text});
        options.set(QString::fromUtf16(recordKey), text);
        return {};
    }
    Value value = HALVERD_TRY((this->*check)(text));
    if (value) options.set(QString::fromUtf16(recordKey), std::move(value));
    return {};
}

Expected<Dictionary> AccountOptionsAction::recordOptions(bool keepReferences) {
    Dictionary options;
    HALVERD_TRY(recordOption(options, kLoginShellParameter, rules::kLoginShellKey, &AccountOptionsAction::checkedShell,
                             keepReferences));
    HALVERD_TRY(recordOption(options, kExtraGroupsParameter, rules::kExtraGroupsKey,
                             &AccountOptionsAction::checkedGroups, keepReferences));
    HALVERD_TRY(recordOption(options, kUserIdParameter, rules::kUserIdKey, &AccountOptionsAction::checkedUserId,
                             keepReferences));
    HALVERD_TRY(recordOption(options, kAuthorizedKeysParameter, rules::kSshAuthorizedKeysKey,
                             &AccountOptionsAction::checkedAuthorizedKeys, keepReferences));
    if (parameters().value(kExpirePasswordParameter).boolValue())
        options.set(QString::fromUtf16(rules::kExpirePasswordKey), true);
    if (parameters().value(kLockPasswordParameter).boolValue())
        options.set(QString::fromUtf16(rules::kLockPasswordKey), true);
    return options;
}

Value AccountOptionsAction::runWithInput(const Value& input, Error* error) { return runWithInput(Value(input), error); }

Value AccountOptionsAction::runWithInput(Value&& input, Error* error) {
    auto fail = [&](const QString& text, const SourceLocation& where = SourceLocation::current()) {
        if (error) *error = errorWithText(text, where);
        return std::move(input);
    };
    if (!isInputValid(input)) return fail(localizedText(QStringLiteral("invalidInputErrorMessage")));
    const QString shortName = parameters().value(kOptionsShortNameKey).toString().trimmed();
    if (hasVariableReferenceForm(shortName))
        return fail(localizedText(QStringLiteral("referenceErrorMessage"),
                                  {QString::fromUtf16(kOptionsShortNameKey), shortName}));
    Expected<Dictionary> options = recordOptions();
    if (!options) return fail(options.faultText());

    // Every item's record is found before the first one changes: a failed run changes no item.
    std::vector<size_t> places;
    const Array& items = *input.array();
    for (size_t i = 0; i < items.size(); ++i) {
        std::optional<size_t> place = recordPlace(items[i], shortName);
        if (!place)
            return fail(
                shortName.isEmpty()
                    ? localizedText(QStringLiteral("noRecordErrorMessage"), {QString::number(i)})
                    : localizedText(QStringLiteral("noNamedRecordErrorMessage"), {QString::number(i), shortName}));
        places.push_back(*place);
    }
    if (!options->empty()) {
        Value output = std::move(input);
        Array& changed = *output.mutableArray();
        for (size_t i = 0; i < changed.size(); ++i) {
            Value& records = *changed[i].mutableDictionary()->find(kUserArray);
            addOptions(*(*records.mutableArray())[places[i]].mutableDictionary(), *options);
        }
        input = std::move(output);
    }
    logActionSuccess();
    return std::move(input);
}

std::optional<QString> AccountOptionsAction::acceptParameterValue(const QString& key, Value& value) {
    if (auto refused = BundleAction::acceptParameterValue(key, value)) return refused;
    const std::optional<QString> text = value.string();
    if (!text || text->trimmed().isEmpty() || hasVariableReferenceForm(text->trimmed())) return std::nullopt;
    if (key == QStringView(kLoginShellParameter)) {
        if (auto problem = rules::checkShellPath(text->trimmed()))
            return localizedText(shellProblemKey(*problem), {text->trimmed()});
    } else if (key == QStringView(kExtraGroupsParameter)) {
        for (const QString& group : rules::splitGroupList(*text))
            if (!rules::isValidGroupName(group)) return localizedText(QStringLiteral("groupNameErrorMessage"), {group});
    } else if (key == QStringView(kUserIdParameter)) {
        const rules::UserIdReading reading = rules::readUserId(*text);
        if (!reading.uid) return localizedText(userIdProblemKey(*reading.problem), {text->trimmed()});
    }
    return std::nullopt;
}

Expected<void> AccountOptionsAction::contributeToExport(Dictionary& account, bool accountIsLast) {
    const QString shortName = parameters().value(kOptionsShortNameKey).toString().trimmed();
    // The record a run would add to is the exported one when the action names it, or when it
    // names none and no other account was made since.
    if (shortName.isEmpty() ? !accountIsLast : shortName != account.value(u"shortName").toString()) return {};
    Expected<Dictionary> options = recordOptions(true);
    if (!options) return options.fault();
    addOptions(account, *options);
    return {};
}

}  // namespace halverd
