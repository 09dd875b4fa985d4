#include "host/Extensions.h"

#include <cstdio>

namespace halverd::host {

int languagesCommand(const QStringList&) {
    std::fputs("halverd languages: not available yet\n", stderr);
    return 2;
}

}  // namespace halverd::host
