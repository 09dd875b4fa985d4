// Must not compile: the toolkit sees no header of a plug-in (tests/CMakeLists.txt, LayeringTest).
#include "actions/AddUser/run/QIMAddUser.h"
