#include "action/QIMAddUser.h"

namespace halverd {

QIMAddUser::QIMAddUser() = default;
QIMAddUser::~QIMAddUser() = default;

}  // namespace halverd
