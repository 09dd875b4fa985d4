#include "core/PasswordHash.h"

#include "core/QIMCrypto.h"

#include <QRandomGenerator>

#include <crypt.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace halverd::accounts {

namespace {

struct MethodName {
    const char* name;
    const char* prefix;
};
const MethodName kSoundMethods[] = {
    {"YESCRYPT", "$y$"}, {"SHA512", "$6$"}, {"SHA256", "$5$"}, {"BCRYPT", "$2b$"}, {"BLOWFISH", "$2b$"},
};

// A number of login.defs as the shadow tools read it (decimal, 0x hexadecimal or 0 octal);
// none when unset or no number.
std::optional<long> number(const std::map<QString, QString>& defs, const char* key) {
    const auto it = defs.find(QString::fromLatin1(key));
    if (it == defs.end()) return std::nullopt;
    bool ok = false;
    const long value = it->second.trimmed().toLong(&ok, 0);
    return ok ? std::optional<long>(value) : std::nullopt;
}

// The rounds between a minimum and a maximum setting, either of which may stand for both, held
// to the method's range; `fallback` when neither is set.
unsigned long roundsBetween(std::optional<long> low, std::optional<long> high, long least, long most,
                            unsigned long fallback) {
    if (!low && !high) return fallback;
    long min = low.value_or(*high), max = high.value_or(*low);
    max = std::max(min, max);
    min = std::clamp(min, least, most);
    max = std::clamp(max, least, most);
    return min == max ? (unsigned long)(min)
                      : (unsigned long)(min + long(QRandomGenerator::system()->bounded(quint64(max - min) + 1)));
}

std::optional<QByteArray> prefixOf(const QString& method) {
    const QString name = method.trimmed().toUpper();
    if (name.isEmpty()) return QByteArray("$y$");
    for (const MethodName& known : kSoundMethods)
        if (name == QLatin1String(known.name)) return QByteArray(known.prefix);
    return std::nullopt;
}

}  // namespace

HashMethodKind hashMethodKind(const QString& encryptMethod) {
    if (prefixOf(encryptMethod)) return HashMethodKind::Sound;
    const QString name = encryptMethod.trimmed().toUpper();
    return name == u"DES" || name == u"MD5" ? HashMethodKind::Unsound : HashMethodKind::Unknown;
}

std::optional<HashMethod> hashMethodForSettings(const std::map<QString, QString>& loginDefs) {
    const auto named = loginDefs.find(QStringLiteral("ENCRYPT_METHOD"));
    const std::optional<QByteArray> prefix = prefixOf(named == loginDefs.end() ? QString() : named->second);
    if (!prefix) return std::nullopt;
    HashMethod method{*prefix, 0};
    if (*prefix == "$y$") {
        const std::optional<long> factor = number(loginDefs, "YESCRYPT_COST_FACTOR");
        method.cost = (unsigned long)std::clamp(factor.value_or(5), 1L, 11L);
    } else if (*prefix == "$2b$") {
        method.cost =
            roundsBetween(number(loginDefs, "BCRYPT_MIN_ROUNDS"), number(loginDefs, "BCRYPT_MAX_ROUNDS"), 4, 31, 13);
    } else {
        method.cost = roundsBetween(number(loginDefs, "SHA_CRYPT_MIN_ROUNDS"),
                                    number(loginDefs, "SHA_CRYPT_MAX_ROUNDS"), 1000, 999999999, 0);
    }
    return method;
}

std::optional<ExcessiveHashCost> excessiveHashCost(const std::map<QString, QString>& loginDefs) {
    const auto named = loginDefs.find(QStringLiteral("ENCRYPT_METHOD"));
    const std::optional<QByteArray> prefix = prefixOf(named == loginDefs.end() ? QString() : named->second);
    if (!prefix) return std::nullopt;
    struct Limit {
        const char* setting;
        long most;
    };
    std::vector<Limit> limits;
    if (*prefix == "$y$")
        limits = {{"YESCRYPT_COST_FACTOR", kMostYescryptCostFactor}};
    else if (*prefix == "$2b$")
        limits = {{"BCRYPT_MIN_ROUNDS", kMostBcryptRounds}, {"BCRYPT_MAX_ROUNDS", kMostBcryptRounds}};
    else
        limits = {{"SHA_CRYPT_MIN_ROUNDS", kMostShaCryptRounds}, {"SHA_CRYPT_MAX_ROUNDS", kMostShaCryptRounds}};
    // The cost is drawn between the minimum and the maximum (the higher of the two stands for the
    // maximum), so either one above the most may ask for too much.
    for (const Limit& limit : limits)
        if (const std::optional<long> value = number(loginDefs, limit.setting); value && *value > limit.most)
            return ExcessiveHashCost{QString::fromLatin1(limit.setting),
                                     loginDefs.at(QString::fromLatin1(limit.setting)).trimmed(), limit.most};
    return std::nullopt;
}

namespace {

// libxcrypt is loaded at the first hash, not with the program: only the commands that make
// accounts hash a password, and every other command (a run of the add-user action among them)
// maps none of it.
struct Xcrypt {
    decltype(&crypt_gensalt_rn) gensalt = nullptr;
    decltype(&crypt_rn) crypt = nullptr;
};
const Xcrypt& xcrypt() {
    static const Xcrypt functions = [] {
        Xcrypt found;
        void* library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) return found;
        found.gensalt = reinterpret_cast<decltype(&crypt_gensalt_rn)>(dlsym(library, "crypt_gensalt_rn"));
        found.crypt = reinterpret_cast<decltype(&crypt_rn)>(dlsym(library, "crypt_rn"));
        return found;
    }();
    return functions;
}

}  // namespace

Expected<QByteArray> hashPassword(const QByteArray& password, const HashMethod& method) {
    auto fail = [](const char* why) { return Fault{QString::fromUtf8(why)}; };
    if (password.contains('\0')) return fail("the password holds a zero byte");
    const Xcrypt& library = xcrypt();
    if (!library.gensalt || !library.crypt) return fail("the password hashing library libcrypt.so.1 cannot be loaded");
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt takes the salt from the system's random source itself.
    const char* made =
        library.gensalt(method.prefix.constData(), method.cost, nullptr, 0, setting, int(sizeof setting));
    if (!made || made[0] == '*') return fail("the hash method is not available");
    // crypt_rn's work area holds the password on the way: wiped before it is freed.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    // A QByteArray's bytes are always followed by a zero byte.
    const char* hash = library.crypt(password.constData(), setting, data.get(), int(sizeof(crypt_data)));
    QByteArray result = hash && hash[0] != '*' ? QByteArray(hash) : QByteArray();
    wipeBytes(data.get(), sizeof(crypt_data));
    if (result.isEmpty()) return fail("the password could not be hashed");
    return result;
}

Expected<QByteArray> hashPassword(const QByteArray& password, const QString& method, unsigned long cost) {
    const std::optional<QByteArray> prefix = prefixOf(method);
    if (!prefix) return Fault{QStringLiteral("the hash method %1 is refused").arg(method)};
    return hashPassword(password, HashMethod{*prefix, cost});
}

}  // namespace halverd::accounts
