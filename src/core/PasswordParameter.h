#pragma once
// The password parameter's rules, in one place for the host, the commands and the actions:
// the key that holds it and the key of its encryption, the eight-bullet placeholder that stands
// for an encrypted password, a variable reference "$(NAME)" that the pipeline fills in, and what
// counts as a password in the clear.

#include "core/VariableReference.h"
#include "core/Value.h"

#include <QString>
#include <QStringView>

namespace halverd {

inline constexpr char16_t kPasswordKey[] = u"password";
inline constexpr char16_t kPasswordCryptKey[] = u"passwordCrypt";
// The character that shows a password without showing it.
inline constexpr char16_t kPasswordBullet = u'\u2022';
inline constexpr qsizetype kPasswordPlaceholderLength = 8;

// What a stored password shows once it is protected: eight bullets, whatever its length.
inline QString passwordPlaceholder() { return QString(kPasswordPlaceholderLength, QChar(kPasswordBullet)); }
inline bool isPasswordPlaceholder(QStringView text) { return text == passwordPlaceholder(); }

// Whether the parameters hold a password in the clear: a "password" that is neither empty, the
// placeholder nor a variable reference. A value that is not text counts as clear as well.
inline bool holdsClearPassword(const Dictionary& parameters) {
    const Value* password = parameters.find(kPasswordKey);
    if (!password) return false;
    const std::optional<QString> text = password->string();
    if (!text) return true;
    return !text->isEmpty() && !isPasswordPlaceholder(*text) && !hasVariableReferenceForm(*text);
}

// Whether the password is only its placeholder and its encryption is gone (a document edited by
// hand, parameters copied without it): encrypted, the eight bullets would become the password.
inline bool passwordPlaceholderLostItsEncryption(const Dictionary& parameters) {
    const Value* password = parameters.find(kPasswordKey);
    const std::optional<QString> text = password ? password->string() : std::nullopt;
    return text && isPasswordPlaceholder(*text) && !parameters.contains(kPasswordCryptKey);
}

}  // namespace halverd
