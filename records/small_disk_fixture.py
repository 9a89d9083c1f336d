"""Makes (mount) and removes (unmount) the size-capped folder the records
tests fill up: a small tmpfs, so a full disk is real and nothing else fills.

    small_disk_fixture.py mount DIR
    small_disk_fixture.py unmount DIR

Mounting needs root; without it the folder is left plain and the tests that
need a full disk say so and skip.
"""

import os
import subprocess
import sys

SIZE = "64k"


def is_mount(path):
    return os.path.ismount(path)


def main():
    action, folder = sys.argv[1], os.path.abspath(sys.argv[2])
    if action == "mount":
        os.makedirs(folder, exist_ok=True)
        if is_mount(folder):
            subprocess.run(["umount", folder], check=False)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0777" % SIZE, "tmpfs", folder],
                              check=False, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            print("no size-capped folder (%s); the full-disk tests will skip" % done.stderr.strip())
        return 0
    if action == "unmount":
        if is_mount(folder):
            subprocess.run(["umount", folder], check=True)
        if os.path.isdir(folder):
            os.rmdir(folder)
        return 0
    print("unknown action %r" % action, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
