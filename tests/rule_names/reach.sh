# reach.sh PROBE PORT COMMAND [ARG]...: a connect to 127.0.0.1:PORT by the
# raw probe, whose failure is let be, and then COMMAND.
probe=$1
port=$2
shift 2
"$probe" "connect:inet:$port" 3>/dev/null
exec "$@"
