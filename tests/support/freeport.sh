# Sourced by the server scripts (pgserver.sh, mariadb.sh): their arguments,
# their password, and a loopback TCP port that nothing listens on at this moment. The system hands it out (bind to port 0 and read it back);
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

server_usage() { echo "usage: $0 start|stop DIR PORT" >&2; exit 2; }

# server_arguments "$@": action, dir (absolute) and port of a server script's
# command line (start DIR PORT, stop DIR [PORT]); PORT 0 or 1024 to 65535.
server_arguments() {
    [ $# -eq 3 ] || { [ $# -eq 2 ] && [ "$1" = stop ]; } || server_usage
    action=$1
    dir=$2
    port=${3:-0}
    [[ $port =~ ^[0-9]+$ ]] && { [ "$port" -eq 0 ] || { [ "$port" -ge 1024 ] && [ "$port" -le 65535 ]; }; } ||
        { echo "$0: bad port" >&2; exit 2; }
    case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
}

# server_password VARIABLE: the password of the test role, VARIABLE's value when
# set, else a fresh random one. It goes into SQL and into ODBC connect strings:
# it is kept to characters that mean nothing in either.
server_password() {
    local password=${!1:-}
    if [ -z "$password" ]; then
        password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    fi
    [[ $password =~ ^[A-Za-z0-9_-]+$ ]] || { echo "$0: $1 may hold only letters, digits, - and _" >&2; exit 2; }
    printf '%s' "$password"
}
