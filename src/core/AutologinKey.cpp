/*
 * Turns the automatic-login key from hexadecimal text into a fixed array of bytes. The text comes
 * from the environment variable or, where that is not set, from the built-in default; both go
 * through the same parse().
 */
#include "core/AutologinKey.h"

#include "core/HostText.h"

#include <QByteArray>

namespace halverd {

namespace {

// The default whatever reads "autologinDataBlob" later must use too, unless the setting names
// another one.
constexpr char kDefaultKeyHex[] = "4f1c9a37e2b8d05c6a13f7";
constexpr char kSetting[] = "HALVERD_AUTOLOGIN_KEY";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<AutologinKey> parse(const QByteArray& hex) {
    if (hex.size() != 2 * kAutologinKeyBytes) return std::nullopt;
    // Each digit is checked because QByteArray::fromHex() skips characters that are not
    // hexadecimal, which would leave fewer bytes than the loop below reads.
    for (char c : hex)
        if (!isHexDigit(c)) return std::nullopt;
    const QByteArray bytes = QByteArray::fromHex(hex);
    AutologinKey key{};
    for (int i = 0; i < kAutologinKeyBytes; ++i) key[size_t(i)] = uint8_t(bytes[i]);
    return key;
}

}  // namespace

Expected<AutologinKey> autologinKeyFromSetting() {
    const std::optional<AutologinKey> key =
        parse(qEnvironmentVariableIsSet(kSetting) ? qgetenv(kSetting) : QByteArray(kDefaultKeyHex));
    if (key) return *key;
    return Fault{
        host::text("HALVERD_AUTOLOGIN_KEY must be exactly 22 hexadecimal digits (11 bytes), with "
                   "nothing before or after them")};
}

}  // namespace halverd
