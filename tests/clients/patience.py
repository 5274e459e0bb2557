# SPDX-License-Identifier: ISC
"""What every client of the suite waits with: one deadline, and a wait for a
condition that looks again every few milliseconds until it holds or time is up."""
import time

PATIENCE = 20


def until(condition, patience=PATIENCE):
    deadline = time.monotonic() + patience
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    return condition()
