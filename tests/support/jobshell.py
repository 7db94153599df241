#!/usr/bin/python3
"""A shell's job control in a few lines, for the tests of the console: runs a
command as a job of its own on the terminal of standard input, which the caller
has made this session's controlling terminal, and moves the terminal's
foreground when told by a signal.

    jobshell.py --foreground|--background COMMAND [ARGUMENT ...]

  SIGUSR1  the shell takes the foreground back: the job is in the background,
           as after Ctrl+Z and bg; "[background]" on standard output says done
  SIGUSR2  the job gets the foreground, as after fg; then "[foreground]"
  SIGTERM  is passed on to the job

Ends with the job's exit code. A job that the terminal stops (SIGTTIN,
SIGTTOU) is killed, and the shell ends with 100 and that signal's number."""

import os
import signal
import sys


def main():
    background = sys.argv[1] == "--background"
    command = sys.argv[2:]
    # A shell moves the foreground while it is not in it itself.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    shell_group = os.getpgrp()
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        if not background:
            os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(command[0], command)
    try:
        os.setpgid(job, job)  # also done by the job; whichever comes first
    except OSError:
        pass
    def foreground(group, word):
        os.tcsetpgrp(0, group)
        os.write(1, b"[%s]\n" % word)

    signal.signal(signal.SIGUSR1, lambda *_: foreground(shell_group, b"background"))
    signal.signal(signal.SIGUSR2, lambda *_: foreground(job, b"foreground"))
    signal.signal(signal.SIGTERM, lambda *_: os.kill(job, signal.SIGTERM))
    _, status = os.waitpid(job, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.kill(job, signal.SIGKILL)
        os.waitpid(job, 0)
        sys.exit(100 + os.WSTOPSIG(status))
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
