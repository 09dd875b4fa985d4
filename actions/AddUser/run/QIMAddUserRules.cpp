// What the command line asks of the action: the form's rules for the values it stores, the
// short-name suggestion that leaving the full-name field gives, and the language menu's items.
// The same rules as the form's fields, so that the command line and the form never disagree.
#include "actions/AddUser/run/QIMAddUser.h"

#include "actions/AddUser/run/QIMAddUserLanguage.h"
#include "actions/AddUser/run/QIMTextRule.h"
#include "core/Bundle.h"
#include "core/VariableReference.h"
#include "core/LocaleServices.h"
#include "core/UserNameSuggestion.h"

namespace halverd {

namespace {

// A text of the command line's answers in the user's language, from the action's own catalog
// (the English text is the key).
QString text(const char* english) {
    const QString key = QString::fromUtf8(english);
    std::shared_ptr<Bundle> bundle = Bundle::bundleForClass<QIMAddUser>();
    return bundle ? bundle->localizedStringForKey(key, QString(), QString()) : key;
}

std::optional<QString> refusal(const QString& value, const QIMTextRule& rule, const QString& kind,
                               const QString& allowed) {
    if (rule.accepts(value)) return std::nullopt;
    if (int64_t(value.size()) > rule.maxLength)
        return text("a %1 holds at most %2 characters (UTF-16 units); this one has %3")
            .arg(kind, QString::number(rule.maxLength), QString::number(value.size()));
    if (rule.enforcesCharacterSet && rule.characterSet) {
        std::optional<qsizetype> at = rule.characterSet->invertedSet().indexOfFirstCharacterIn(value);
        if (at)
            return text("%1 is not allowed in a %2 (at position %3); %4")
                .arg(describeCharacterAt(value, *at), kind, QString::number(*at + 1), allowed);
    }
    return text("not a valid %1").arg(kind);
}

}  // namespace

std::optional<QString> QIMAddUser::acceptParameterValue(const QString& key, Value& value) {
    const std::optional<QString> text = value.string();
    if (!text) return BundleAction::acceptParameterValue(key, value);
    if (key == u"userName") {
        if (auto reason = refusal(*text, QIMTextRule::fullName(), halverd::text("full name"), QString())) return reason;
    } else if (key == u"shortName") {
        return refusal(*text, QIMTextRule::unixName(), halverd::text("short name"),
                       halverd::text("use only the letters a-z and A-Z, the digits 0-9, \"_\" and \"-\""));
    } else if (key == u"password") {
        // The password is stored only encrypted; nothing of it is described.
        return std::nullopt;
    } else if (key == u"userLanguage" && !text->isEmpty()) {
        // The form offers only languages it can name, and stores their canonical identifiers.
        const std::optional<LanguageMenuEntry> entry =
            languageMenuEntry(*text, LocaleServices::autoupdatingCurrentLocale());
        if (!entry)
            return halverd::text("'%1' names no language (the form's languages: 'halverd languages')").arg(*text);
        if (auto reason = BundleAction::acceptParameterValue(key, value)) return reason;
        value = Value(entry->identifier);
        return std::nullopt;
    }
    return BundleAction::acceptParameterValue(key, value);
}

void QIMAddUser::suggestShortNameFrom(const QString& fullName) {
    std::optional<QString> suggestion = suggestUnixNameUsingString(fullName);
    if (!suggestion) return;
    willChangeValueForKey(QStringLiteral("shortName"));
    parameters().set(QStringLiteral("shortName"), Value(suggestion->toLower()));
    didChangeValueForKey(QStringLiteral("shortName"));
}

// A full name newly set, with the short name left empty, gets the suggestion, as leaving the
// form's full-name field gives it. A full name that the pipeline fills in later ("$(NAME)") has
// no suggestion yet.
void QIMAddUser::parametersSetOutsideForm(const QStringList& keys) {
    if (!keys.contains(u"userName") || keys.contains(u"shortName")) return;
    if (!parameters().value(u"shortName").toString().isEmpty()) return;
    const QString fullName = parameters().value(u"userName").toString();
    if (hasVariableReferenceForm(fullName)) return;
    suggestShortNameFrom(fullName);
}

std::optional<BundleAction::ParameterChoices> QIMAddUser::choicesForParameter(const QString& key) {
    if (key != u"userLanguage") return std::nullopt;
    ParameterChoices result;
    // A list file that holds no list gives the form an empty menu.
    const QString listPath = languageListFilePath();
    const std::optional<Value> identifiers = languagesFromFile(listPath);
    if (!identifiers)
        result.warning = text("%1: cannot be read as a property list; the menu is empty").arg(listPath);
    else if (!identifiers->isArray())
        result.warning = text("%1: the root is a %2, not a list of languages; the menu is empty")
                             .arg(listPath, QString::fromLatin1(identifiers->typeName()));
    const std::vector<LanguageMenuEntry> entries =
        languageMenuEntries(identifiers, LocaleServices::autoupdatingCurrentLocale());
    // The form selects the item that the default falls on: that one only.
    QStringList identifierList;
    for (const LanguageMenuEntry& entry : entries) identifierList.append(entry.identifier);
    const std::optional<size_t> defaultIndex = defaultLanguageIndex(identifierList);
    result.choices.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const LanguageMenuEntry& entry = entries[i];
        Dictionary choice{{QStringLiteral("identifier"), Value(entry.identifier)},
                          {QStringLiteral("title"), Value(entry.title)}};
        if (defaultIndex == i) choice.set(QStringLiteral("isDefault"), Value(true));
        result.choices.emplace_back(std::move(choice));
    }
    return result;
}

}  // namespace halverd
