#!/usr/bin/env python3
"""Completes command lines in a real interactive shell, on a terminal of its own, as a user at
the keyboard would: each line is typed, the shell's "insert all completions" key is pressed, and
the line as it then stands is printed, one a line.

    complete-in-shell.py bash|zsh SETUP-FILE LINE...

SETUP-FILE holds the shell commands that load the completion (sourced before the first line).
The shell runs in the current folder with no start-up files of the user's. Nothing waits on a
clock: every step reads the terminal until the shell has answered with a marker of its own; a
shell that stops answering fails the run after a minute.
"""
import os
import pty
import re
import select
import signal
import sys

TIMEOUT = 60.0

shell, setup, lines = sys.argv[1], sys.argv[2], sys.argv[3:]

# The key that inserts every completion into the line: readline's insert-completions, and in zsh
# a completion widget with _all_matches. The result is printed by a function whose output
# (@@[...]@@) the typed text never holds.
if shell == "bash":
    command = ["bash", "--noprofile", "--norc", "-i"]
    prepare = [
        "show() { local m=@; printf '\\n%s%s[%s]%s%s\\n' \"$m\" \"$m\" \"$*\" \"$m\" \"$m\"; }",
        "set +o history",
        "bind 'set bell-style none'",
        "bind '\"\\C-x\\C-a\": insert-completions'",
        ". " + setup,
    ]
elif shell == "zsh":
    command = ["zsh", "-f", "-i"]
    prepare = [
        "show() { local m=@; printf '\\n%s%s[%s]%s%s\\n' \"$m\" \"$m\" \"$*\" \"$m\" \"$m\"; }",
        "unsetopt beep",
        ". " + setup,
        "autoload -Uz compinit && compinit -u -D",
        "zle -C complete-all complete-word _generic",
        "zstyle ':completion:complete-all:*' completer _all_matches _complete",
        "zstyle ':completion:complete-all:*' insert true",
        "bindkey -e",
        "bindkey '^X^A' complete-all",
    ]
else:
    sys.exit("complete-in-shell: bash or zsh, not " + shell)

env = {k: v for k, v in os.environ.items() if not k.startswith(("BASH_FUNC_", "ZDOTDIR"))}
env.update({"TERM": "xterm", "PS1": "> ", "PROMPT": "> ", "HOME": os.getcwd(), "HISTFILE": os.path.join(os.getcwd(), "history")})
pid, fd = pty.fork()
if pid == 0:
    os.execvpe(command[0], command, env)

signal.signal(signal.SIGALRM,
              lambda *_: sys.exit("complete-in-shell: %s stopped answering: %r" % (shell, output[-600:])))
output = b""


def read_until(pattern):
    """Reads the terminal until `pattern` (bytes regex) matches what came since the last call."""
    global output
    regex = re.compile(pattern, re.S)
    signal.alarm(int(TIMEOUT))
    while True:
        match = regex.search(output)
        if match:
            output = output[match.end():]
            signal.alarm(0)
            return match
        select.select([fd], [], [])
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            sys.exit("complete-in-shell: %s ended: %r" % (shell, output[-400:]))
        output += chunk


def type_text(text):
    os.write(fd, text.encode())


# Each preparing command is followed by a marker that only its running prints.
for n, line in enumerate(prepare):
    type_text(line + "\r")
    type_text("show ready%d\r" % n)
    read_until(rb"@@\[ready%d\]@@" % n)

for line in lines:
    # The line, every completion inserted, then the line handed to `show` in place of running it.
    type_text(line)
    type_text("\x18\x01")
    type_text("\x01show \r")
    match = read_until(rb"@@\[(.*?)\]@@")
    print(" ".join(match.group(1).decode().split()))

type_text("exit\r")
os.waitpid(pid, 0)
