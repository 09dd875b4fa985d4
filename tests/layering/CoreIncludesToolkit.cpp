// Must not compile: the core sees no header of the toolkit (tests/CMakeLists.txt, LayeringTest).
#include "toolkit/View.h"
