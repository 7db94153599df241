# Sourced by the server scripts: a loopback TCP port that nothing listens on
# at this moment. The system hands it out (bind to port 0 and read it back);
# another process may still take it before the server binds, so a server
# that cannot bind is started again on a fresh one.
free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# The port to try first: the one asked for, or a free one for 0.
first_port() {
    if [ "$1" -eq 0 ]; then free_port; else echo "$1"; fi
}
