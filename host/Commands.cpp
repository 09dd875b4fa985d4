#include "host/Commands.h"

#include <cstdio>

namespace halverd::host {

int main(int, char**) {
    std::fputs("halverd: not built yet\n", stderr);
    return 2;
}

}  // namespace halverd::host
