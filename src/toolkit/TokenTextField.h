#pragma once
// The host's token text field: a text field that also takes a variable reference, "$(NAME)",
// in place of a value. A field that holds a whole reference shows it as a token (and a password
// field shows it in the clear: a reference names where the secret comes from, it is not one);
// the host replaces it with the environment variable NAME when a workflow runs with --env.
// Any text in the form of a reference ("$(" up to a closing ")") shows so, with or without a
// valid NAME: the workflow keeps such a text as it is written, never encrypted, and a password
// field must not hide what will be stored in the clear.

#include "toolkit/TextField.h"

#include <QString>

#include <optional>

namespace halverd {

class TokenTextField : public TextField {
    Q_OBJECT
public:
    explicit TokenTextField(QWidget* parent = nullptr);

    // NAME when the whole text is a variable reference "$(NAME)" (NAME: a letter or "_", then
    // letters, digits or "_"), otherwise nothing.
    static std::optional<QString> variableName(const QString& text);
    // Whether the text has the form of a reference: it begins with "$(" and ends with ")".
    static bool hasReferenceForm(const QString& text);
    // Whether the field holds a variable reference now.
    bool holdsVariableReference() const { return holdsReference_; }

private:
    void showTokenState(const QString& text);

    bool holdsReference_ = false;
    // What a reference displaces while it shows: the echo mode (a password field shows a
    // reference in the clear) and the tool tip.
    QLineEdit::EchoMode hiddenEchoMode_ = QLineEdit::Normal;
    QString plainToolTip_;
};

}  // namespace halverd
