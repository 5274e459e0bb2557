# SPDX-License-Identifier: ISC
"""Two pyserial ports, one on each end, or one on an rfc2217:// or socket://
URL that serves an end: bytes that serial stacks like to eat, both ways."""
import sys
import time

import serial

PAYLOAD = bytes([0x00, 0x11, 0x13, 0x7F, 0xFF]) + b"\r\n\r\n\n\r" + bytes(range(256))


def connect(url):
    # A server in front of the end may still be starting.
    deadline = time.monotonic() + 20
    while True:
        try:
            return serial.serial_for_url(url, 9600, timeout=20)
        except serial.SerialException:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main(first, second):
    a = connect(first)
    b = connect(second)
    for src, dst, way in ((a, b, "first to second"), (b, a, "second to first")):
        src.write(PAYLOAD)
        src.flush()
        got = dst.read(len(PAYLOAD))
        if got != PAYLOAD:
            print(f"{way}: sent {PAYLOAD!r}, got {got!r}")
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
