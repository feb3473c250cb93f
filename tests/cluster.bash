# SPDX-License-Identifier: ISC
# Loaded by cluster.bats: a network of hosts on this machine, as root.
# Each host is a network namespace of its own, with one address of
# 10.231.0.0/24 and one of fd00:fec:231::/64, joined by a veth pair to a
# bridge in one more namespace, the switch; backend-3's link goes
# through two vde_switch hubs and a wirefilter, which can slow it.
# Nothing of it is in this machine's own network, and every name it
# makes begins with fecha-cluster-: taking the network down ends every
# process in those namespaces and removes them, rules and links with
# them, whatever a run killed before it left behind.

cluster=fecha-cluster-
cluster_dir=$FECHA_BUILD_DIR/tests/cluster
net4=10.231.0
net6=fd00:fec:231:
# Each host and the last number of its addresses.
declare -gA host_number=([balancer]=10 [backend-1]=21 [backend-2]=22 [backend-3]=23
	[client]=30 [stranger]=66)
# Each backend's zone, which tells its pages apart: minutes east of UTC.
declare -gA backend_zone=([backend-1]=UTC [backend-2]=Asia/Kolkata [backend-3]=Asia/Kathmandu)
declare -gA backend_offset=([backend-1]=0 [backend-2]=330 [backend-3]=345)

load load

address4() { echo "$net4.${host_number[$1]}"; }
address6() { echo "$net6:${host_number[$1]}"; }

# Runs COMMAND on HOST.
on() { # HOST COMMAND...
	local host=$1
	shift
	ip netns exec "$cluster$host" "$@"
}

# Every namespace of the network, and every process in them, gone.
cluster_down() {
	local namespace pids
	for namespace in $(ip netns list | awk -v prefix="$cluster" 'index($1, prefix) == 1 { print $1 }'); do
		for _ in $(seq 50); do
			pids=$(ip netns pids "$namespace")
			[ -n "$pids" ] || break
			# shellcheck disable=SC2086
			kill -KILL $pids 2>/dev/null || true
			sleep 0.1
		done
		ip netns delete "$namespace"
	done
	[ -z "$(ip netns list | awk -v prefix="$cluster" 'index($1, prefix) == 1')" ]
}

# The switch, and each host joined to it.
cluster_up() {
	local host
	cluster_down
	rm -rf "$cluster_dir"
	mkdir -p "$cluster_dir/vde"
	ip netns add "${cluster}switch"
	on switch ip link set lo up
	on switch ip link add bridge type bridge
	on switch ip link set bridge up
	for host in "${!host_number[@]}"; do
		ip netns add "$cluster$host"
		on "$host" ip link set lo up
		if [ "$host" = backend-3 ]; then
			slow_link "$host"
		else
			on switch ip link add "$host" type veth peer name eth0 netns "$cluster$host"
		fi
		on switch ip link set "$host" master bridge up
		on "$host" ip address add "$(address4 "$host")/24" dev eth0
		on "$host" ip address add "$(address6 "$host")/64" dev eth0 nodad
		on "$host" ip link set eth0 up
	done
}

# HOST's link as two taps, its eth0 and one on the switch, each on a
# vde_switch hub, with a wirefilter between the hubs.
slow_link() { # HOST
	local vde=$cluster_dir/vde
	on "$1" vde_switch --hub --tap eth0 --sock "$vde/$1.hub" --daemon --pidfile "$vde/$1.pid"
	on switch vde_switch --hub --tap "$1" --sock "$vde/switch.hub" --daemon --pidfile "$vde/switch.pid"
	on switch wirefilter --daemon --pidfile "$vde/wire.pid" -M "$vde/wire.mgmt" \
		-v "$vde/$1.hub:$vde/switch.hub"
	for _ in $(seq 50); do
		[ -S "$vde/wire.mgmt" ] && return 0
		sleep 0.1
	done
	echo "the wirefilter of $1's link did not start" >&2
	return 1
}

# Each packet on backend-3's link, each way, held DELAY milliseconds, give
# or take JITTER; 0 for none.
slow_down() { # DELAY [JITTER]
	local mgmt=$cluster_dir/vde/wire.mgmt
	# unixcmd's status is not the command's: the wirefilter's own
	# account of itself is.
	unixcmd -f /etc/vde2/vdecmd -s "$mgmt" delay "$1${2:++$2}" >/dev/null || true
	unixcmd -f /etc/vde2/vdecmd -s "$mgmt" showinfo | grep -Eq "Delay +L->R $1\+${2:-0}U +R->L $1\+${2:-0}U"
}

# fecha on BACKEND as a backend host runs it, on port 9000 of its
# address, taking requests from the balancer alone, in the host's zone:
# backend-1 under spawn-fcgi on IPv4, backend-2 the same on IPv6, and
# backend-3 as systemd starts a socket unit's service, on both (IPv4
# peers as IPv4-mapped addresses).
start_backend() { # BACKEND
	local start
	# shellcheck disable=SC2016
	case $1 in
	backend-1) start=(spawn-fcgi -n -a "$(address4 "$1")" -p 9000 --) ;;
	backend-2) start=(spawn-fcgi -n -a "$(address6 "$1")" -p 9000 --) ;;
	# The socket listening first, and fecha started on the first
	# connection with the socket as its standard input: systemd's
	# StandardInput=socket, which the redirection does here.
	backend-3) start=(systemd-socket-activate -l "[::]:9000" -E TZ -E FCGI_WEB_SERVER_ADDRS
		-- sh -c 'exec "$0" <&3 3<&-') ;;
	esac
	# Started as ip netns exec, not with on, so that $! is the process
	# that becomes fecha.
	ip netns exec "$cluster$1" env -i PATH=/usr/bin:/bin TZ="${backend_zone[$1]}" \
		FCGI_WEB_SERVER_ADDRS="$(address4 balancer),$(address6 balancer)" \
		"${start[@]}" "$FECHA" </dev/null >>"$cluster_dir/$1.log" 2>&1 3>&- &
	# Stopped by pid, here or by cluster_down, and no job of this shell.
	disown
	echo $! >"$cluster_dir/$1.pid"
	listening "$1" 9000
}

# Waits, five seconds at most, until HOST listens on PORT.
listening() { # HOST PORT
	for _ in $(seq 50); do
		[ -z "$(on "$1" ss -Hltn "sport = :$2")" ] || return 0
		sleep 0.1
	done
	echo "nothing listens on port $2 of $1" >&2
	return 1
}

# SIGNAL to NAME, a backend's fecha or a balancer's tools/serve, and
# waits, fifteen seconds at most (fecha takes ten at most), until it
# has exited.
stop() { # NAME SIGNAL
	local pid
	pid=$(cat "$cluster_dir/$1.pid")
	kill -"$2" "$pid"
	for _ in $(seq 150); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	echo "$1 still runs after SIG$2" >&2
	return 1
}

# The backends as a balancer's FECHA_UPSTREAM lists them: backend-3 by
# IPv4, which its dual-stack socket sees as IPv4-mapped.
upstream() { # BACKEND...
	local backend
	for backend in "$@"; do
		case $backend in
		backend-2) printf '[%s]:9000 ' "$(address6 "$backend")" ;;
		*) printf '%s:9000 ' "$(address4 "$backend")" ;;
		esac
	done
}

# A balancer on the balancer host, made by tools/serve from the deploy
# file of HOST (nginx-upstream or haproxy), on PORT of its address, in
# front of BACKEND...; its directory and log are $cluster_dir/NAME.
start_balancer() { # NAME HOST PORT BACKEND...
	local name=$1 host=$2 port=$3
	shift 3
	ip netns exec "${cluster}balancer" env PORT="$port" LISTEN="$(address4 balancer)" \
		FECHA_UPSTREAM="$(upstream "$@")" \
		"$FECHA_SOURCE_DIR/tools/serve" "$host" "$FECHA" "$cluster_dir/$name" \
		</dev/null >"$cluster_dir/$name.log" 2>&1 3>&- &
	disown
	echo $! >"$cluster_dir/$name.pid"
	listening balancer "$port"
}

# Load from the client host through the balancer on PORT: wrk on 16
# connections for SECONDS, every response checked (cluster.lua), at most
# 500,000 a thread, with wrk's OPTIONs if any.  Its report goes to
# standard output, ending in one line of NAME=VALUE words (see figure).
load_through() { # PORT SECONDS [OPTION...]
	local port=$1 seconds=$2 zones=() backend
	shift 2
	for backend in "${!backend_offset[@]}"; do
		zones+=("${backend_offset[$backend]}=$backend")
	done
	on client wrk -t 2 -c 16 -d "${seconds}s" --timeout 10s "$@" -s "$BATS_TEST_DIRNAME/cluster.lua" \
		"http://$(address4 balancer):$port/cgi-bin/fecha" -- 500000 "${zones[@]}"
}

