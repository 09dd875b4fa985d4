#pragma once
// A parameter's text in the form of a variable reference, "$(NAME)": a value that the pipeline
// fills in when the workflow runs (`run --env`), never a value of its own. One reading of that
// form serves the form's fields, the password's rules, the commands and the actions.

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

namespace halverd {

// Whether the text has the form of a reference: it begins with "$(" and ends with ")".
inline bool hasVariableReferenceForm(QStringView text) { return text.startsWith(u"$(") && text.endsWith(u')'); }

// The variable a whole reference names (a letter or "_", then letters, digits and "_"), or none.
inline std::optional<QString> variableReferenceName(const QString& text) {
    // Most texts are not of the form: they are told at once, and the expression is compiled
    // only for a text that may be a reference.
    if (!hasVariableReferenceForm(text)) return std::nullopt;
    static const QRegularExpression reference(QStringLiteral("^\\$\\(([A-Za-z_][A-Za-z0-9_]*)\\)$"));
    const QRegularExpressionMatch match = reference.match(text);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

}  // namespace halverd
