#pragma once
// Compiled message catalogs (the GNU .mo format): the localized texts of a bundle, read by this
// code itself so that a lookup never depends on setlocale() or on the language's system locale
// being generated. Both byte orders are read; every offset and length is checked against the
// file's size, so a damaged file is refused instead of read past its end.
//
// A message may have plural forms; the catalog's "Plural-Forms" header says how many forms its
// language has and which one a count takes (a C expression of n). A header that is missing or
// malformed stands for the English rule, two forms and n != 1.

#include "core/Expected.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace halverd {

// The "plural=" expression of a catalog: n, unsigned integers, ! == != < > <= >= && || ?: % + - * /
// and parentheses, with C's precedence and C's unsigned arithmetic. The nesting of an expression
// is limited when it is read, so a hostile header cannot exhaust the stack.
class PluralFormula {
public:
    // The formula of a "Plural-Forms" value ("nplurals=2; plural=n != 1;"), or nothing when the
    // value is malformed.
    static std::optional<PluralFormula> fromHeaderValue(const QByteArray& value);
    // The formula read from an expression alone ("n > 1").
    static std::optional<PluralFormula> fromExpression(const QByteArray& expression, int formCount);
    // The English rule: two forms, the second for every count other than 1.
    static PluralFormula english();

    int formCount() const { return formCount_; }
    // The index of the form that the count takes; nothing when the expression divides by zero or
    // gives an index beyond the forms.
    std::optional<int> formIndex(unsigned long n) const;

private:
    enum class Op : uint8_t {
        N,
        Constant,
        Not,
        Multiply,
        Divide,
        Remainder,
        Add,
        Subtract,
        Less,
        Greater,
        LessEqual,
        GreaterEqual,
        Equal,
        NotEqual,
        And,
        Or,
        Condition
    };
    struct Node {
        Op op;
        unsigned long value = 0;
        int operands[3] = {-1, -1, -1};
    };
    friend class PluralParser;
    std::optional<unsigned long> evaluate(int node, unsigned long n) const;
    // An arithmetic or comparison operator on its operands' values (C's unsigned arithmetic);
    // nothing for a division by zero.
    static std::optional<unsigned long> applyBinary(Op op, unsigned long a, unsigned long b);
    std::vector<Node> nodes_;
    int root_ = -1;
    int formCount_ = 2;
};

class MessageCatalog {
public:
    // The catalog in the bytes, or a fault with a one-line reason when they are not a catalog or
    // are damaged.
    static Expected<MessageCatalog> fromData(const QByteArray& bytes);

    // The catalog at the path, loaded at the first request and kept for the process; null when
    // the file is missing, unreadable or damaged (that answer is kept as well).
    static std::shared_ptr<const MessageCatalog> catalogAtPath(const QString& path);

    // The text of a message (UTF-8 catalogs); nothing when the catalog has none or an empty one.
    // Of a message with plural forms, the singular text is given.
    std::optional<QString> translation(const QString& key) const;
    // The form of a message with plural forms that the count takes, by the catalog's rule;
    // nothing when the catalog has no such message, no text for that form, or the rule gives no
    // form for the count. `pluralKey` is the English plural of `key`, the answer of no catalog
    // (see englishForm). A message stored without plural forms gives its one text.
    std::optional<QString> translation(const QString& key, const QString& pluralKey, unsigned long n) const;
    // The English form of a count: `key` for 1, `pluralKey` otherwise.
    static QString englishForm(const QString& key, const QString& pluralKey, unsigned long n);

    qsizetype size() const { return messages_.size(); }
    const PluralFormula& pluralFormula() const { return plural_; }

private:
    struct Message {
        QByteArray pluralKey;  // empty for a message without plural forms
        QStringList forms;
    };
    QHash<QByteArray, Message> messages_;
    PluralFormula plural_ = PluralFormula::english();
};

}  // namespace halverd
