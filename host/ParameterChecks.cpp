#include "host/Extensions.h"

namespace halverd::host {

std::optional<QString> checkStringParameter(const QString&, const QString&) { return std::nullopt; }

std::optional<QString> suggestShortName(const QString&) { return std::nullopt; }

}  // namespace halverd::host
