#pragma once
// The check of an SSH public key (a line of an authorized-keys file, options before the key
// allowed) by OpenSSH's own reader: `ssh-keygen -l -f -`, the key on its standard input, run
// with a time limit.
//
// Settings: HALVERD_SSH_KEYGEN, the program (default /usr/bin/ssh-keygen); HALVERD_TOOL_TIMEOUT,
// the time limit in seconds (default 60).

#include <QString>

#include <optional>

namespace halverd::account_options {

struct KeyCheck {
    enum class Outcome { Valid, Invalid, ToolFailed };
    Outcome outcome = Outcome::Valid;
    // Invalid: what ssh-keygen said; ToolFailed: why it could not tell (in English, as the
    // system's own error texts are).
    QString detail;
};

KeyCheck checkAuthorizedKey(const QString& line);

// The program and the time limit the settings name.
QString sshKeygenProgram();
int toolTimeoutSeconds();

}  // namespace halverd::account_options
