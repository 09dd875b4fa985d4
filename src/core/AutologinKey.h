#pragma once
// The automatic-login key: 11 bytes that the account records' automatic-login blobs are
// combined with. One reading of its setting, HALVERD_AUTOLOGIN_KEY, serves every path (the
// command line, the editor, the action), so that all of them agree on the key or refuse alike.

#include "core/Expected.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace halverd {

inline constexpr int kAutologinKeyBytes = 11;
using AutologinKey = std::array<uint8_t, kAutologinKeyBytes>;

// The key in force: the setting's value, which must be exactly 22 hexadecimal digits and
// nothing else (no white space, no line end), or the built-in default when the setting is not
// set at all. A malformed setting (an empty one included) gives a fault, never the default: one
// line saying what is wrong; the value itself is a key and is never shown.
Expected<AutologinKey> autologinKeyFromSetting();

}  // namespace halverd
