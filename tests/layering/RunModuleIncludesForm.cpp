// Must not compile: an action's run module sees no header of its form module (LayeringTest).
#include "actions/AddUser/form/picker/UPPImageView.h"
