# SPDX-License-Identifier: ISC
"""What every client of the suite waits with: one deadline, a wait for a
condition that looks again every few milliseconds until it holds or time is up,
and a read of so many bytes from a descriptor within it."""
import os
import select
import time

PATIENCE = 20


def until(condition, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    return condition()


def receive(fd, n, patience=PATIENCE):
    """Up to n bytes from fd: fewer if time is up, or at its end."""
    got = b""
    deadline = time.monotonic() + patience
    while len(got) < n and select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
        piece = os.read(fd, n - len(got))
        if not piece:
            break
        got += piece
    return got
