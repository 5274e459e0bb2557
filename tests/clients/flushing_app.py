# SPDX-License-Identifier: ISC
"""The command of a relay whose device is held up: it writes until its end stays
full (the relay then holds a chunk for the device, and the device its queue),
flushes its output, writes "kept", and drains. A port's flush drops what it has
not sent.

usage: flushing_app.py
"""
import fcntl
import os
import select
import termios
import tty


def main():
    fd = os.open(os.environ["WIREPAIR_FIRST"], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    while True:
        try:
            os.write(fd, b"lost" * 256)
        except BlockingIOError:
            if not select.select([], [fd], [], 0.5)[1]:
                break
    termios.tcflush(fd, termios.TCOFLUSH)
    fcntl.fcntl(fd, fcntl.F_SETFL, 0)
    os.write(fd, b"kept")
    termios.tcdrain(fd)


if __name__ == "__main__":
    main()
