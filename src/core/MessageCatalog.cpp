/*
 * Turns the bytes of a compiled message catalog into a hash of messages and picks the plural form
 * that a count takes. fromData reads the header words, bounds-checks both string tables, then
 * splits each pair of strings at its zero bytes into key, plural key and forms; the entry with the
 * empty key supplies the plural rule. PluralParser compiles that rule into the flat node list of a
 * PluralFormula, which formIndex later walks by index for a given n. catalogAtPath puts a
 * mutex-guarded cache, shared by the whole process, in front of the loading.
 */
#include "core/MessageCatalog.h"

#include "core/FileManager.h"

#include <limits>
#include <map>
#include <mutex>

namespace halverd {

namespace {

constexpr uint32_t kMagic = 0x950412de;
// The magic number as it comes out when a big-endian file is read as little-endian: the bytes 95
// 04 12 de become 0xde120495.
constexpr uint32_t kMagicSwapped = 0xde120495;
constexpr qsizetype kHeaderSize = 28;

// The caller guarantees four bytes at the offset; nothing is checked here. The cast through
// uint8_t keeps a byte such as 0x95 from being sign-extended where char is signed.
uint32_t readWord(const QByteArray& bytes, qsizetype offset, bool bigEndian) {
    auto b = [&](qsizetype i) { return uint32_t(uint8_t(bytes[offset + i])); };
    return bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
}

// The value of a header field ("Plural-Forms") in a catalog's header entry, or nothing.
std::optional<QByteArray> headerField(const QByteArray& header, const QByteArray& name) {
    for (const QByteArray& line : header.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) return line.mid(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

// ---- plural forms

// A recursive-descent reader of the plural expression, one function per precedence level of C.
class PluralParser {
public:
    PluralParser(const QByteArray& text, PluralFormula& formula) : text_(text), formula_(formula) {}

    // Leftover text is a failure too, so "n 1" is refused although "n" reads well. The root is set
    // last; a formula without one gives no form in formIndex.
    bool parse() {
        int root = condition();
        skipSpace();
        // A trailing ';' ends the expression in a header.
        if (position_ < text_.size() && text_[position_] == ';') ++position_;
        skipSpace();
        if (root < 0 || position_ != text_.size()) return false;
        formula_.root_ = root;
        return true;
    }

private:
    using Op = PluralFormula::Op;
    // Nested parentheses, branches of ?: and repeated "!" draw on this one budget, so no mix of
    // them recurses deeper.
    static constexpr int kMaximumDepth = 64;
    static constexpr size_t kMaximumNodes = 512;

    void skipSpace() {
        while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                            text_[position_] == '\n' || text_[position_] == '\r'))
            ++position_;
    }
    // Takes the token when it comes next (a one-character token never takes the start of a
    // two-character one: "<" is not read from "<=").
    bool take(const char* token) {
        skipSpace();
        const qsizetype length = qsizetype(qstrlen(token));
        if (text_.mid(position_, length) != token) return false;
        if (length == 1 && position_ + 1 < text_.size()) {
            const char here = text_[position_], next = text_[position_ + 1];
            if ((here == '<' || here == '>' || here == '!' || here == '=') && next == '=') return false;
            if ((here == '&' && next == '&') || (here == '|' && next == '|')) return false;
        }
        position_ += length;
        return true;
    }
    // Operands are nodes already in the list, so a parent's index is higher than its operands' and
    // evaluation cannot loop. A failed operand arrives as -1 and makes the result -1, which lets
    // callers pass a parse result straight in without testing it.
    int node(Op op, int a = -1, int b = -1, int c = -1, unsigned long value = 0) {
        // The evaluation descends as deep as the expression has nodes: a bounded number of them
        // bounds it (a real rule has a few dozen).
        if (formula_.nodes_.size() >= kMaximumNodes) return -1;
        if (a < 0 && op != Op::N && op != Op::Constant) return -1;
        if ((b < 0 && op != Op::N && op != Op::Constant && op != Op::Not) || (op == Op::Condition && c < 0)) return -1;
        formula_.nodes_.push_back({op, value, {a, b, c}});
        return int(formula_.nodes_.size() - 1);
    }
    // Each level: operands of the next level joined by the level's operators, left to right.
    template <typename Next>
    int binary(Next next, std::initializer_list<std::pair<const char*, Op>> operators) {
        // Joining to the left makes "n - 2 - 1" mean (n - 2) - 1. After a match the operators are
        // tried again from the first; a failed right operand makes left -1 and ends the loop.
        int left = next();
        while (left >= 0) {
            bool matched = false;
            for (auto [token, op] : operators) {
                if (!take(token)) continue;
                left = node(op, left, next());
                matched = true;
                break;
            }
            if (!matched) break;
        }
        return left;
    }
    int condition() {
        if (++depth_ > kMaximumDepth) return -1;
        int test = logicalOr();
        if (test >= 0 && take("?")) {
            // Both branches go through condition(), so ?: groups to the right: "n==1 ? 0 : n==2 ?
            // 1 : 2" reads as n==1 ? 0 : (n==2 ? 1 : 2), and a longer chain nests one level deeper
            // per link.
            int yes = condition();
            if (yes < 0 || !take(":")) return --depth_, -1;
            test = node(Op::Condition, test, yes, condition());
        }
        --depth_;
        return test;
    }
    int logicalOr() {
        return binary([this] { return logicalAnd(); }, {{"||", Op::Or}});
    }
    int logicalAnd() {
        return binary([this] { return equality(); }, {{"&&", Op::And}});
    }
    int equality() {
        return binary([this] { return relation(); }, {{"==", Op::Equal}, {"!=", Op::NotEqual}});
    }
    int relation() {
        return binary([this] { return sum(); },
                      {{"<=", Op::LessEqual}, {">=", Op::GreaterEqual}, {"<", Op::Less}, {">", Op::Greater}});
    }
    int sum() {
        return binary([this] { return product(); }, {{"+", Op::Add}, {"-", Op::Subtract}});
    }
    int product() {
        return binary([this] { return unary(); }, {{"*", Op::Multiply}, {"/", Op::Divide}, {"%", Op::Remainder}});
    }
    int unary() {
        if (take("!")) {
            if (++depth_ > kMaximumDepth) return -1;
            int operand = unary();
            --depth_;
            return node(Op::Not, operand);
        }
        return primary();
    }
    int primary() {
        skipSpace();
        if (position_ >= text_.size()) return -1;
        const char c = text_[position_];
        if (c == 'n') {
            ++position_;
            return node(Op::N);
        }
        if (c >= '0' && c <= '9') {
            unsigned long value = 0;
            while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
                const unsigned long digit = static_cast<unsigned long>(text_[position_] - '0');
                // Tested before the step, since value * 10 + digit fits exactly when value is at
                // most (max - digit) / 10; a larger constant is refused instead of wrapping.
                if (value > (std::numeric_limits<unsigned long>::max() - digit) / 10) return -1;
                value = value * 10 + digit;
                ++position_;
            }
            return node(Op::Constant, -1, -1, -1, value);
        }
        if (take("(")) {
            int inner = condition();
            if (inner < 0 || !take(")")) return -1;
            return inner;
        }
        return -1;
    }

    const QByteArray& text_;
    PluralFormula& formula_;
    qsizetype position_ = 0;
    int depth_ = 0;
};

std::optional<PluralFormula> PluralFormula::fromExpression(const QByteArray& expression, int formCount) {
    if (formCount < 1 || formCount > 100) return std::nullopt;
    PluralFormula formula;
    formula.formCount_ = formCount;
    formula.nodes_.clear();
    if (!PluralParser(expression, formula).parse()) return std::nullopt;
    return formula;
}

std::optional<PluralFormula> PluralFormula::fromHeaderValue(const QByteArray& value) {
    // "nplurals=N; plural=EXPRESSION;"
    const QByteArray text = value.trimmed();
    if (!text.startsWith("nplurals")) return std::nullopt;
    qsizetype at = qsizetype(qstrlen("nplurals"));
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] != '=') return std::nullopt;
    const qsizetype semicolon = text.indexOf(';', at);
    if (semicolon < 0) return std::nullopt;
    bool ok = false;
    const int count = text.mid(at + 1, semicolon - at - 1).trimmed().toInt(&ok);
    if (!ok) return std::nullopt;
    // For "nplurals=2; plural=n != 1;" the count is 2 and the rest shrinks from "plural=n != 1;"
    // to "=n != 1;"; the parser gets "n != 1;" and takes the last semicolon itself.
    QByteArray rest = text.mid(semicolon + 1).trimmed();
    if (!rest.startsWith("plural")) return std::nullopt;
    rest = rest.mid(qsizetype(qstrlen("plural"))).trimmed();
    if (!rest.startsWith('=')) return std::nullopt;
    return fromExpression(rest.mid(1), count);
}

// Dereferenced without a check because this fixed expression parses: three nodes (n, 1 and !=)
// with the last as root.
PluralFormula PluralFormula::english() { return *fromExpression("n != 1", 2); }

// The index must be that of an existing node, which formIndex ensures by checking root_ first. An
// evaluated operand that gives nothing makes the whole result nothing.
std::optional<unsigned long> PluralFormula::evaluate(int index, unsigned long n) const {
    const Node& node = nodes_[size_t(index)];
    auto operand = [&](int i) { return evaluate(node.operands[i], n); };
    switch (node.op) {
        case Op::N:
            return n;
        case Op::Constant:
            return node.value;
        case Op::Not: {
            auto a = operand(0);
            return a ? std::optional<unsigned long>(!*a) : std::nullopt;
        }
        case Op::And: {
            auto a = operand(0);
            // A zero on the left settles the result without the right side, as in C: with n = 0,
            // "n != 0 && 10 % n == 1" gives 0 instead of failing on the remainder.
            if (!a || !*a) return a ? std::optional<unsigned long>(0) : std::nullopt;
            auto b = operand(1);
            return b ? std::optional<unsigned long>(*b != 0) : std::nullopt;
        }
        case Op::Or: {
            auto a = operand(0);
            if (!a || *a) return a ? std::optional<unsigned long>(1) : std::nullopt;
            auto b = operand(1);
            return b ? std::optional<unsigned long>(*b != 0) : std::nullopt;
        }
        case Op::Condition: {
            auto test = operand(0);
            if (!test) return std::nullopt;
            return operand(*test ? 1 : 2);
        }
        default:
            break;
    }
    auto a = operand(0), b = operand(1);
    if (!a || !b) return std::nullopt;
    return applyBinary(node.op, *a, *b);
}

std::optional<unsigned long> PluralFormula::applyBinary(Op op, unsigned long a, unsigned long b) {
    switch (op) {
        case Op::Multiply:
            return a * b;
        case Op::Divide:
            return b ? std::optional<unsigned long>(a / b) : std::nullopt;
        case Op::Remainder:
            return b ? std::optional<unsigned long>(a % b) : std::nullopt;
        case Op::Add:
            return a + b;
        case Op::Subtract:
            // Wraps as unsigned arithmetic does: 0 - 1 is the largest unsigned long, which
            // formIndex then refuses as an index.
            return a - b;
        case Op::Less:
            return a < b;
        case Op::Greater:
            return a > b;
        case Op::LessEqual:
            return a <= b;
        case Op::GreaterEqual:
            return a >= b;
        case Op::Equal:
            return a == b;
        case Op::NotEqual:
            return a != b;
        default:
            return std::nullopt;
    }
}

std::optional<int> PluralFormula::formIndex(unsigned long n) const {
    if (root_ < 0) return std::nullopt;
    auto index = evaluate(root_, n);
    // Compared before the narrowing to int, so that a huge value cannot turn into a valid index.
    // With 3 forms and "n%10==1 ? 0 : n%10>=2 && n%10<=4 ? 1 : 2", a count of 23 leaves 3 and
    // takes form 1, while 25 leaves 5 and takes form 2.
    if (!index || *index >= static_cast<unsigned long>(formCount_)) return std::nullopt;
    return int(*index);
}

// ---- the catalog

Expected<MessageCatalog> MessageCatalog::fromData(const QByteArray& bytes) {
    auto fail = [](const char* reason) { return Fault{QString::fromLatin1(reason)}; };
    if (bytes.size() < kHeaderSize) return fail("too short for a message catalog");
    bool bigEndian;
    uint32_t magic = readWord(bytes, 0, false);
    if (magic == kMagic)
        bigEndian = false;
    else if (magic == kMagicSwapped)
        bigEndian = true;
    else
        return fail("not a message catalog (wrong magic number)");

    uint32_t revision = readWord(bytes, 4, bigEndian);
    // The high half is the major revision: 0 and 1 pass, and the low half is ignored.
    if ((revision >> 16) > 1) return fail("unknown message catalog revision");
    const uint64_t count = readWord(bytes, 8, bigEndian);
    const uint64_t originals = readWord(bytes, 12, bigEndian);
    const uint64_t translations = readWord(bytes, 16, bigEndian);
    const uint64_t size = uint64_t(bytes.size());
    // A table entry takes 8 bytes. The start is compared first so that the subtraction cannot
    // wrap: in 100 bytes with a table at 28, (100 - 28) / 8 allows 9 entries. The check also keeps
    // stringAt's table reads inside the file and bounds the reserve below by the file's size.
    if (originals > size || translations > size || count > (size - originals) / 8 || count > (size - translations) / 8)
        return fail("message tables lie outside the file");

    // One string of a table: its bytes, zero bytes between plural forms included (the
    // terminator follows them), or nothing when it lies outside the file.
    auto stringAt = [&](uint64_t table, uint64_t index) -> std::optional<QByteArray> {
        uint64_t length = readWord(bytes, qsizetype(table + 8 * index), bigEndian);
        uint64_t offset = readWord(bytes, qsizetype(table + 8 * index + 4), bigEndian);
        if (offset > size || length > size - offset) return std::nullopt;
        return QByteArray(bytes.constData() + offset, qsizetype(length));
    };

    MessageCatalog catalog;
    catalog.messages_.reserve(qsizetype(count));
    for (uint64_t i = 0; i < count; ++i) {
        auto key = stringAt(originals, i);
        auto text = stringAt(translations, i);
        if (!key || !text) return fail("a message lies outside the file");
        if (key->isEmpty()) {
            // The header: a malformed rule leaves the English one in force.
            if (auto rule = headerField(*text, "Plural-Forms"))
                if (auto formula = PluralFormula::fromHeaderValue(*rule)) catalog.plural_ = std::move(*formula);
            continue;
        }
        // The key bytes "file", zero, "files" give the lookup key "file" and the pluralKey
        // "files"; the text is split the same way into forms, in index order.
        const qsizetype keyEnd = key->indexOf('\0');
        Message message;
        if (keyEnd >= 0) message.pluralKey = key->mid(keyEnd + 1);
        for (const QByteArray& form : text->split('\0')) message.forms.append(QString::fromUtf8(form));
        // Leaving such messages out means that a stored message has a first form that is not
        // empty, which both translation() functions rely on when they call forms.first().
        if (message.forms.value(0).isEmpty()) continue;  // an untranslated message
        catalog.messages_.insert(keyEnd < 0 ? *key : key->left(keyEnd), std::move(message));
    }
    return catalog;
}

std::shared_ptr<const MessageCatalog> MessageCatalog::catalogAtPath(const QString& path) {
    static std::mutex mutex;
    static std::map<QString, std::shared_ptr<const MessageCatalog>> cache;
    // Held through the load, so two threads asking for the same path read it once; requests for
    // other paths wait meanwhile.
    std::lock_guard lock(mutex);
    auto it = cache.find(path);
    // Tests the entry and not the pointer: a kept null is an answer, so a file that appears later
    // is not picked up.
    if (it != cache.end()) return it->second;
    std::shared_ptr<const MessageCatalog> catalog;
    if (auto bytes = FileManager::contentsAtPath(path)) {
        if (auto parsed = fromData(*bytes)) catalog = std::make_shared<const MessageCatalog>(std::move(*parsed));
    }
    cache.emplace(path, catalog);
    return catalog;
}

std::optional<QString> MessageCatalog::translation(const QString& key) const {
    auto it = messages_.constFind(key.toUtf8());
    if (it == messages_.constEnd()) return std::nullopt;
    return it->forms.first();
}

std::optional<QString> MessageCatalog::translation(const QString& key, const QString& pluralKey,
                                                   unsigned long n) const {
    Q_UNUSED(pluralKey);
    auto it = messages_.constFind(key.toUtf8());
    if (it == messages_.constEnd()) return std::nullopt;
    if (it->pluralKey.isEmpty()) return it->forms.first();
    auto index = plural_.formIndex(n);
    // A message may hold fewer forms than the rule counts: with two forms stored, index 2 gives
    // nothing.
    if (!index || *index >= it->forms.size() || it->forms[*index].isEmpty()) return std::nullopt;
    return it->forms[*index];
}

QString MessageCatalog::englishForm(const QString& key, const QString& pluralKey, unsigned long n) {
    return n == 1 ? key : pluralKey;
}

}  // namespace halverd
