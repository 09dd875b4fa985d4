/*
 * Switches the field between plain and token looks on each text change, comparing the new text's
 * form with holdsReference_ to find the moment of change. The echo mode and tool tip are saved on
 * the way in and put back on the way out.
 */
#include "toolkit/TokenTextField.h"
#include "core/VariableReference.h"

namespace halverd {

TokenTextField::TokenTextField(QWidget* parent) : TextField(parent) {
    connect(this, &QLineEdit::textChanged, this, &TokenTextField::showTokenState);
}

std::optional<QString> TokenTextField::variableName(const QString& text) { return variableReferenceName(text); }

bool TokenTextField::hasReferenceForm(const QString& text) { return hasVariableReferenceForm(text); }

void TokenTextField::showTokenState(const QString& text) {
    std::optional<QString> name = variableName(text);
    const bool reference = hasReferenceForm(text);
    // Saved only on entering the token state: a further edit of the reference would otherwise
    // record Normal as the echo mode to restore, and a password would then show.
    if (reference && !holdsReference_) {
        hiddenEchoMode_ = echoMode();
        plainToolTip_ = toolTip();
        setEchoMode(QLineEdit::Normal);
        setStyleSheet(
            QStringLiteral("QLineEdit { color: palette(highlighted-text); background: palette(highlight); "
                           "border-radius: 6px; padding: 0 4px; }"));
    } else if (!reference && holdsReference_) {
        setEchoMode(hiddenEchoMode_);
        setStyleSheet(QString());
        setToolTip(plainToolTip_);
    }
    holdsReference_ = reference;
    setProperty("variableReference", holdsReference_);
    // Runs on each change, as the name may differ while the token state stays.
    if (name)
        setToolTip(tr("Variable reference: taken from the environment variable %1 when the workflow runs with --env")
                       .arg(*name));
    else if (reference)
        setToolTip(
            tr("Kept as written: not a variable name that --env can replace (a password in this form is never "
               "encrypted)"));
}

}  // namespace halverd
