# SPDX-License-Identifier: ISC
"""The board at a guest's UART, the host relay's second end, under its command
beside QEMU. It sees the guest application's DTR as DSR and CD and its RTS as
CTS: each change is timed from the byte the application sent after making it,
and answered once seen.
It reads the application's break with PARMRK, between X and Y; then drops its
own DTR, then its RTS, each once the application waits for it, and prints what
the application reports.

usage: uart_board.py END
"""
import sys
import termios
import time
import serial
from patience import receive, until

BOOT = 180  # a guest under emulation on a loaded machine
IN_TIME = 0.2


def seen(port):
    return f"dsr {port.dsr:d} cd {port.cd:d} cts {port.cts:d}"


def main(path):
    port = serial.Serial(path)
    marked = termios.tcgetattr(port.fd)
    marked[0] = (marked[0] | termios.PARMRK | termios.INPCK) & ~(termios.IGNBRK | termios.BRKINT | termios.ISTRIP)
    termios.tcsetattr(port.fd, termios.TCSANOW, marked)
    for marker, want in ((b"0", "dsr 0 cd 0 cts 0"), (b"1", "dsr 1 cd 1 cts 0"), (b"2", "dsr 1 cd 1 cts 1")):
        got = receive(port.fd, 1, BOOT)
        start = time.monotonic()
        if got != marker:
            sys.exit(f"board: {marker} never came: {got}")
        looks = [seen(port)]
        until(lambda: looks.append(seen(port)) or looks[-1] == want)
        late = time.monotonic() - start
        print(f"after {marker.decode()}: {looks[-1]}", "in time" if late <= IN_TIME else f"late by {late:.3f} s",
              flush=True)
        port.write(b"k")
    print("break:", receive(port.fd, 5), flush=True)
    for marker, drop in ((b"w", "dtr"), (b"v", "rts")):
        if receive(port.fd, 1) != marker:
            sys.exit(f"board: {marker} never came")
        setattr(port, drop, False)
        print(readline(port.fd), flush=True)
    print(readline(port.fd), flush=True)


def readline(fd):
    got = b""
    while not got.endswith(b"\n"):
        piece = receive(fd, 1)
        if not piece:
            break
        got += piece
    return got.decode(errors="replace").strip()


if __name__ == "__main__":
    main(sys.argv[1])
