"""The demo xip back-end: says where it runs, then stays alive until the host ends it."""
import os
import time

print("xip back-end up in", os.getcwd(), "HOME=" + os.environ.get("HOME", ""), flush=True)
while True:
    time.sleep(3600)
