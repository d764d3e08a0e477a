"""The web browser of the command-line test processes (named by BROWSER): it follows the sign-in
address given on its command line, as a browser would, so the local backend's sign-in page sends
it back to the robot's callback with the user name.

The standard library waits for a browser command named by BROWSER to end, while the callback can
only be answered once that wait is over: so the address is followed by a child process, and the
command itself ends at once, as a real browser's launcher does.
"""

import os
import sys

if os.fork() == 0:
    try:
        import requests

        requests.get(sys.argv[1], timeout=30)
    finally:
        os._exit(0)
