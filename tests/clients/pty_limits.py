# SPDX-License-Identifier: ISC
"""What pyserial can and cannot do on an end: no modem lines, but a break and
hardware flow control are accepted."""
import errno
import sys

import serial


def main(end):
    port = serial.Serial(end, 9600, timeout=1, rtscts=True)
    failures = []
    for line in ("cts", "dsr", "dtr", "rts"):
        try:
            if line in ("dtr", "rts"):
                setattr(port, line, False)
            else:
                getattr(port, line)
            failures.append(f"{line}: no error")
        except (OSError, serial.SerialException) as e:
            if getattr(e, "errno", None) != errno.ENOTTY:
                failures.append(f"{line}: {e!r}")
    port.send_break(0.01)
    print("\n".join(failures) or "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
