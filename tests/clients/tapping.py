# SPDX-License-Identifier: ISC
"""What the clients that run the relay under test beside a board share: an end
opened raw, and the relay under test, started, and ended with the block it
serves."""
import contextlib
import os
import subprocess
import termios
import tty


def raw(path, speed=None):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    if speed is not None:
        t = termios.tcgetattr(fd)
        t[4] = t[5] = speed
        termios.tcsetattr(fd, termios.TCSANOW, t)
    return fd


@contextlib.contextmanager
def tapping(args):
    """The relay under test and its announce line."""
    tap = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        yield tap, tap.stdout.readline()
    finally:
        tap.terminate()
        tap.wait()
