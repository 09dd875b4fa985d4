#include "host/Extensions.h"

#include <cstdio>

namespace halverd::host {

int editCommand(const QStringList&) {
    std::fputs("halverd edit: not available yet\n", stderr);
    return 2;
}

}  // namespace halverd::host
