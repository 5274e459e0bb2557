# SPDX-License-Identifier: ISC
"""After a hang-up of the first end: once it reads back the relay's settings
(raw, 9600), raw clients on both ends carry bytes both ways. Prints "ok"."""
import os
import sys
import termios
import time

from patience import receive


def settled(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
        return ispeed == ospeed == termios.B9600 and not lflag & (termios.ICANON | termios.ECHO)
    finally:
        os.close(fd)


def main(first, second):
    deadline = time.monotonic() + 20
    while not settled(first):
        if time.monotonic() > deadline:
            sys.exit(f"{first} kept the kernel's settings after the hang-up")
        time.sleep(0.05)
    a = os.open(first, os.O_RDWR | os.O_NOCTTY)
    b = os.open(second, os.O_RDWR | os.O_NOCTTY)
    os.write(b, b"towards the hung-up end")
    if receive(a, 23) != b"towards the hung-up end":
        sys.exit("nothing reached the end that was hung up")
    os.write(a, b"and back")
    if receive(b, 8) != b"and back":
        sys.exit("nothing came from the end that was hung up")
    print("ok")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
