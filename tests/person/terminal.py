"""A real terminal for tests of what a person meets: a tmux pane of a given
size on a tmux server of its own, with an interactive bash or one command in it.

    with Terminal(columns=40) as t:          # an interactive bash
        t.type("veltrane_devices sacn")
        t.press("Enter")
        t.wait_for("did you mean")

    with Terminal(columns=40, command=["veltrane_devices", "watch"]) as t:
        status = t.wait_for_end()
        print(t.screen())
"""

import itertools
import os
import re
import shlex
import subprocess
import tempfile
import time

_servers = itertools.count()
_END = "[command ended with %d]\\n"
# The marker and what follows it: tmux's own note, blank lines.
_END_LINE = re.compile(r"\n?\[command ended with (\d+)\].*", re.S)


class Terminal:
    def __init__(self, columns=80, rows=30, env=None, command=None):
        """Starts `command` (a list; an interactive bash without start files by
        default) in a fresh pane of `columns` x `rows`, with `env` added to the
        environment."""
        self.socket = f"veltrane-test-{os.getpid()}-{next(_servers)}"
        environment = dict(os.environ, **(env or {}))
        environment.pop("TMUX", None)
        # A command says how it ended on its last line (tmux's own record of
        # the status is sometimes missing when the pane's process has gone).
        # (A trap, not an ignored SIGINT, which the command would inherit:
        # Control-C ends the command, and the shell lives to tell.)
        command = ["sh", "-c", 'trap : INT; "$@"; printf "' + _END + '" "$?"', "sh", *command] if command else \
            ["bash", "--norc", "--noprofile", "-i"]
        # The pane stays when its command ends, so that what it printed can be read.
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as config:
            config.write("set-option -g remain-on-exit on\nset-option -g history-limit 10000\n"
                         "set-option -g status off\n")
            config.flush()
            self._tmux("-f", config.name, "new-session", "-d", "-x", str(columns), "-y", str(rows),
                       "-s", "test", shlex.join(command), env=environment)

    def _tmux(self, *args, env=None, check=True):
        return subprocess.run(["tmux", "-L", self.socket, *args], env=env, check=check,
                              capture_output=True, text=True, timeout=20)

    def type(self, text):
        """Types `text` literally, as a person would."""
        self._tmux("send-keys", "-t", "test", "-l", text)

    def press(self, *keys):
        """Presses keys by their tmux names: Enter, Tab, C-c."""
        self._tmux("send-keys", "-t", "test", *keys)

    def resize(self, columns, rows):
        self._tmux("resize-window", "-t", "test", "-x", str(columns), "-y", str(rows))

    def screen(self, history=False):
        """What the pane shows now, line by line, without trailing blanks
        (with `history`, the lines that scrolled off the top too). A line that
        was too long for the terminal comes back whole, longer than the pane."""
        return _END_LINE.sub("", self._raw_screen(history))

    def _raw_screen(self, history):
        # -J: a line the terminal wrapped comes back whole, so that it shows.
        args = ["capture-pane", "-p", "-J", "-t", "test"] + (["-S", "-"] if history else [])
        lines = [line.rstrip() for line in self._tmux(*args).stdout.split("\n")]
        while lines and (not lines[-1] or lines[-1].startswith("Pane is dead")):
            lines.pop()  # blank lines, and tmux's own note under a command that has ended
        return "\n".join(lines)

    def ended(self):
        """The pane's command has ended: its exit status, else None."""
        found = _END_LINE.search(self._raw_screen(history=True))
        return int(found.group(1)) if found else None

    def wait_for(self, condition, timeout=30, history=False):
        """Waits until `condition` (a text to find, or a function of the
        screen) holds; the screen then, or None at the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen(history)
            if (condition in screen) if isinstance(condition, str) else condition(screen):
                return screen
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def wait_for_end(self, timeout=30):
        """Waits until the pane's command has ended: its exit status, or None at the timeout."""
        deadline = time.monotonic() + timeout
        while (status := self.ended()) is None:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)
        return status

    def close(self):
        self._tmux("kill-server", check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
