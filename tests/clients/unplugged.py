# SPDX-License-Identifier: ISC
"""A session leader whose controlling terminal is the first end: it prints
"ready", its caller unplugs the end, and the second end's client sends while it
is away. Then it prints what it saw, in order: "hup" for SIGHUP, "eof" for a
read at end of file or EIO, "pollhup" for POLLHUP, what the end holds once its
link opens again, and how long it was away, in tenths of a second."""
import os
import select
import sys
import termios
import time
import tty

import session
from patience import receive


def open_again(path, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd, termios.TCSANOW)
            return fd
        except OSError:
            time.sleep(0.01)
    sys.exit(f"{path} did not come back")


def leader(first, second):
    hups = session.count_hangups()
    fd = os.open(first, os.O_RDWR)  # becomes its controlling terminal
    tty.setraw(fd, termios.TCSANOW)
    other = os.open(second, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(other, termios.TCSANOW)
    was = os.readlink(first)
    asked = time.monotonic()
    print("ready", flush=True)
    events = select.poll()
    events.register(fd, select.POLLIN)
    ready = events.poll(5000)
    seen = []
    deadline = time.monotonic() + 5
    while not hups and time.monotonic() < deadline:
        time.sleep(0.01)
    if hups:
        seen.append("hup")
    if session.at_end(fd):
        seen.append("eof")
    if ready and ready[0][1] & select.POLLHUP:
        seen.append("pollhup")
    os.write(other, b"meanwhile")
    deadline = time.monotonic() + 20
    while os.readlink(first) == was and time.monotonic() < deadline:
        time.sleep(0.01)
    away = time.monotonic() - asked
    again = open_again(first)
    seen.append(receive(again, 9).decode(errors="replace"))
    os.write(again, b"back")
    if receive(other, 4) != b"back":
        sys.exit("nothing came from the end plugged in again")
    seen.append(str(int(away * 10)))
    print(" ".join(seen))


if __name__ == "__main__":
    session.lead(leader, sys.argv[1], sys.argv[2])
