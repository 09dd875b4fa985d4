#pragma once
// Whether an image root is this machine's own root: Create Accounts changes the accounts of an
// image, never those of the system it runs on, unless the action is told to.

#include <QString>

#include <sys/stat.h>

namespace halverd::accounts {

// Whether the folder is the running system's root (the same device and inode as "/"), whatever
// path leads to it (a link, a bind mount, "/."). False when the folder cannot be looked at.
bool isRunningSystemRoot(const QString& folder);
bool isRunningSystemRoot(const struct stat& folder);

// The folder that stands for the running system's root; "" for "/". For tests.
void setRunningSystemRoot(const QString& folder);

}  // namespace halverd::accounts
