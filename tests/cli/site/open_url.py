"""The web browser of the command-line test processes (named by BROWSER): it follows the sign-in
address given on its command line, as a browser would, so the local backend's sign-in page sends
it back to the robot's callback with the user name."""

import sys

import requests

requests.get(sys.argv[1], timeout=10)
