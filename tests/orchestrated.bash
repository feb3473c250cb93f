# SPDX-License-Identifier: ISC
# Loaded by orchestrated.bats (with load.bash): a Docker Swarm of one
# node on this machine, as root, from Debian's docker.io and containerd unpacked (not
# installed: their package scripts would start a daemon for the whole
# machine and change its firewall) into the build tree.  dockerd, and
# the containerd it starts, run in a network namespace of their own, in
# a mount namespace where the cgroup hierarchies are mounted again and
# the daemons' usual directories are the build tree's, and in a cgroup
# of their own, which holds every container too.  Nothing of it is in
# this machine's own network or file system: taking the swarm down ends
# every process in that cgroup and removes the namespace, the cgroups
# and the directories, whatever a killed run left behind.  Every name it
# makes begins with fo- and ends with the run's number, so that two runs
# on one machine keep apart: a run's names are those of its test file's
# process (FECHA_ORCHESTRATED_RUN, which setup_file sets), and the names
# of a run whose process is gone are a killed run's, taken down by the
# next.

# The names of run RUN.
run_names() { # RUN
	run_id=$1
	swarm=fo-swarm-$run_id
	swarm_dir=$FECHA_BUILD_DIR/tests/orchestrated-$run_id
	# The cgroup of the daemons and containers, in each hierarchy.
	cgroup=fo-orchestrated-$run_id
}
run_names "${FECHA_ORCHESTRATED_RUN:-$$}"

# The runs whose names begin with PREFIX (a cgroup's or a namespace's)
# and whose process is gone: no bats of that number (a killed one may
# still be a zombie, its number another process's).
killed_runs() { # PREFIX
	local left
	for left in $({ ip netns list | awk '{ print $1 }'; ls /sys/fs/cgroup/pids; } | sed -n "s/^$1-\([0-9]*\)$/\1/p" | sort -u); do
		tr '\0' ' ' <"/proc/$left/cmdline" 2>/dev/null | grep -q bats || echo "$left"
	done
}

# The unpacked packages, kept from run to run.
swarm_root=$FECHA_BUILD_DIR/orchestrated/root
# The node's address, the one its published ports are on.
node=10.235.0.1
# The figures of the run, for README.
figures=$FECHA_BUILD_DIR/tests/orchestrated-figures
# The subnet of the network of the replicas and the balancers.
subnet=10.237.0.0/24

# Runs COMMAND in the swarm's network namespace.
on_node() {
	ip netns exec "$swarm" "$@"
}

# The docker command of the swarm's dockerd.
sdocker() {
	on_node "$swarm_root/usr/bin/docker" -H "unix://$swarm_dir/run/docker.sock" "$@"
}

# docker.io, containerd and tini as Debian has them, unpacked: in a
# directory of the run's, then renamed, so that another run finds them
# whole or not at all.
unpack_docker() {
	local debs=$FECHA_BUILD_DIR/orchestrated/debs-$run_id
	[ -x "$swarm_root/usr/sbin/dockerd" ] && return 0
	rm -rf "$debs" "$swarm_root-$run_id"
	mkdir -p "$debs"
	(cd "$debs" && apt-get download -q docker.io containerd tini) || return 1
	for deb in "$debs"/*.deb; do
		dpkg-deb -x "$deb" "$swarm_root-$run_id" || return 1
	done
	rm -rf "$debs"
	# Another run's, renamed there meanwhile, is as whole as this one.
	mv -T "$swarm_root-$run_id" "$swarm_root" 2>/dev/null || rm -rf "$swarm_root-$run_id"
	[ -x "$swarm_root/usr/sbin/dockerd" ]
}

# The cgroup hierarchies of this machine: mount point and options.
cgroup_hierarchies() {
	awk '$3 == "cgroup" { print $2, $4 }' /proc/self/mounts
}

# Every process of the swarm ended, its cgroups, namespace and
# directories removed.
swarm_down() {
	local mount options dir pids
	# Frozen first, so that nothing forks while it is being killed.
	[ -d "/sys/fs/cgroup/freezer/$cgroup" ] && echo FROZEN >"/sys/fs/cgroup/freezer/$cgroup/freezer.state"
	for _ in $(seq 50); do
		pids=$(find "/sys/fs/cgroup/pids/$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
		[ -n "$pids" ] || [ -n "$(ip netns pids "$swarm" 2>/dev/null)" ] || break
		# shellcheck disable=SC2086
		kill -KILL $pids $(ip netns pids "$swarm" 2>/dev/null) 2>/dev/null || true
		[ -d "/sys/fs/cgroup/freezer/$cgroup" ] && echo THAWED >"/sys/fs/cgroup/freezer/$cgroup/freezer.state"
		sleep 0.1
	done
	while read -r mount options; do
		dir=$mount/$cgroup
		[ -d "$dir" ] || continue
		find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
		[ ! -d "$dir" ] || { echo "cgroup $dir is still there" >&2; return 1; }
	# runc makes each container's cgroup in the unified hierarchy too.
	done < <(cgroup_hierarchies; echo /sys/fs/cgroup/unified)
	! ip netns list | grep -q "^$swarm\b" || ip netns delete "$swarm"
	rm -rf "$swarm_dir"
}

# The swarm's namespace, with the node's address and a loopback, and
# its daemons started in it; then a swarm of one node.  What killed
# runs left is taken down first.
swarm_up() {
	local mount options left
	unpack_docker || return 1
	for left in $(killed_runs fo-swarm; killed_runs fo-orchestrated); do
		(run_names "$left" && swarm_down) || return 1
	done
	swarm_down || return 1
	mkdir -p "$swarm_dir"/{run,data,exec,etc,etc-work}
	echo '{}' >"$swarm_dir/daemon.json"
	while read -r mount options; do
		mkdir "$mount/$cgroup"
	done < <(cgroup_hierarchies)
	# A new cpuset has no processors and no memory until given them.
	cat /sys/fs/cgroup/cpuset/cpuset.cpus >"/sys/fs/cgroup/cpuset/$cgroup/cpuset.cpus"
	cat /sys/fs/cgroup/cpuset/cpuset.mems >"/sys/fs/cgroup/cpuset/$cgroup/cpuset.mems"
	ip netns add "$swarm"
	on_node ip link set lo up
	# The node's network card: one end of a pair whose other end is
	# nowhere (this kernel has no dummy links).
	on_node ip link add fo-node type veth peer name fo-node-peer
	on_node ip address add "$node/24" dev fo-node
	on_node ip link set fo-node-peer up
	on_node ip link set fo-node up
	on_node bash -c "$(declare -f start_daemons); start_daemons \"\$@\"" fo-daemons "$swarm_dir" "$swarm_root" "$cgroup" \
		"$(cgroup_hierarchies)" </dev/null >"$swarm_dir/dockerd.log" 2>&1 &
	disown
	for _ in $(seq 100); do
		sdocker info >/dev/null 2>&1 && break
		sleep 0.2
	done
	sdocker info >/dev/null || { tail -n 20 "$swarm_dir/dockerd.log" >&2; return 1; }
	sdocker swarm init --advertise-addr "$node" --default-addr-pool 10.236.0.0/16 >/dev/null
}

# Run in the swarm's namespace, where ip netns exec has mounted a /sys
# of its own: the cgroup hierarchies mounted again, this shell moved to
# the swarm's cgroup, the daemons' directories made the build tree's,
# then dockerd, which starts containerd.
start_daemons() { # DIR ROOT CGROUP HIERARCHIES
	local dir=$1 root=$2 cgroup=$3 mount options
	set -e
	mount -t tmpfs -o mode=755 fo-cgroup /sys/fs/cgroup
	while read -r mount options; do
		mkdir -p "$mount"
		mount -t cgroup -o "${options#*,relatime,}" cgroup "$mount"
		echo $$ >"$mount/$cgroup/cgroup.procs"
	done <<<"$4"
	mkdir -p /sys/fs/cgroup/unified
	mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
	# containerd's shims take their sockets under /run/containerd, whatever
	# its own directories are: this /run is the swarm's alone.
	mount -t tmpfs -o mode=755 fo-run /run
	# dockerd keeps a key in /etc/docker: this /etc takes its writes in
	# the build tree.
	mount -t overlay -o "lowerdir=/etc,upperdir=$dir/etc,workdir=$dir/etc-work" fo-etc /etc
	export PATH=$root/usr/bin:$root/usr/sbin:/usr/sbin:/usr/bin:/sbin:/bin
	exec dockerd --config-file "$dir/daemon.json" --data-root "$dir/data" --exec-root "$dir/exec" \
		--pidfile "$dir/run/dockerd.pid" -H "unix://$dir/run/docker.sock" \
		--init-path "$root/usr/bin/tini-static" \
		--exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "/$cgroup/containers" \
		--storage-driver overlay2 --ip6tables=false --userland-proxy=false \
		--bip 10.235.1.1/24 --default-address-pool base=10.235.128.0/17,size=24 \
		--log-level warn
}

# An image from scratch of a balancer that Debian has, TAG, written to
# DIR/NAME.tar: PROGRAM and the libraries it loads, FILEs, a /tmp, and
# ENTRYPOINT (a JSON list), run as nobody.
balancer_archive() { # DIR NAME TAG PROGRAM ENTRYPOINT FILE...
	local root=$1/$2 tag=$3 program=$4 entrypoint=$5 file
	shift 5
	mkdir -p "$root/tmp"
	chmod 1777 "$root/tmp"
	for file in "$program" $(ldd "$program" | awk '$2 == "=>" { print $3 } $1 ~ /^\/.*ld-linux/ { print $1 }') "$@"; do
		install -D -m 755 "$file" "$root$file"
	done
	printf '{"User":"65534:65534","Entrypoint":%s}' "$entrypoint" >"$root.json"
	SOURCE_DATE_EPOCH=0 "$FECHA_SOURCE_DIR/tools/image-archive" "$root" "$root.json" "$tag" "$root.tar"
}

# HAProxy's entry point in its image, as the official image has it.
haproxy_entrypoint='["/usr/sbin/haproxy","-db","-f","/usr/local/etc/haproxy/haproxy.cfg"]'

# fecha's image, and the balancers', loaded; the stack of the deploy
# file running, as fo, its replicas each in a zone of its own (by its
# slot: Etc/GMT-1 for the first, an hour east of UTC), until all are
# healthy and both balancers answer.
stack_up() {
	local balancer
	sdocker load -q -i "$FECHA_BUILD_DIR/fecha-image.tar" >/dev/null || return 1
	balancer_archive "$swarm_dir/images" haproxy fo-haproxy:orchestrated /usr/sbin/haproxy "$haproxy_entrypoint" &&
		balancer_archive "$swarm_dir/images" nginx fo-nginx:orchestrated /usr/sbin/nginx '["/usr/sbin/nginx","-e","stderr"]' \
			/etc/nginx/fastcgi_params || return 1
	for balancer in haproxy nginx; do
		sdocker load -q -i "$swarm_dir/images/$balancer.tar" >/dev/null || return 1
	done
	FECHA_IMAGE=$(fecha_image) FECHA_SUBNET=$subnet FECHA_TZ='Etc/GMT-{{.Task.Slot}}' \
		HAPROXY_IMAGE=fo-haproxy:orchestrated NGINX_IMAGE=fo-nginx:orchestrated \
		sdocker stack deploy -c "$FECHA_SOURCE_DIR/deploy/fecha-stack.yml" fo >/dev/null || return 1
	converged 3 || return 1
	for port in 8080 8081; do
		answering "$port" || return 1
	done
}

# The image that make image wrote: fecha:VERSION.
fecha_image() {
	tar -xOf "$FECHA_BUILD_DIR/fecha-image.tar" manifest.json | sed 's/.*"RepoTags":\["\([^"]*\)".*/\1/'
}

# The containers of fecha's replicas that run now.
replicas() {
	sdocker ps -q --filter label=com.docker.swarm.service.name=fo_fecha
}

# Waits, a minute at most, until fecha runs as COUNT replicas, every one
# healthy, and no other (an old one still stopping) is left.
converged() { # COUNT
	local running healthy
	for _ in $(seq 120); do
		running=$(replicas | wc -l)
		healthy=$(sdocker ps -q --filter label=com.docker.swarm.service.name=fo_fecha --filter health=healthy | wc -l)
		[ "$running" -eq "$1" ] && [ "$healthy" -eq "$1" ] && return 0
		sleep 0.5
	done
	echo "fecha runs as $running replicas, $healthy healthy, not $1" >&2
	sdocker service ps --no-trunc fo_fecha >&2
	return 1
}

# Waits, half a minute at most, until the balancer on PORT answers with
# the page.
answering() { # PORT
	for _ in $(seq 60); do
		on_node curl -fsS -o /dev/null --max-time 2 "http://$node:$1/cgi-bin/fecha" 2>/dev/null && return 0
		sleep 0.5
	done
	echo "nothing answers on port $1 of the node" >&2
	sdocker service ps --no-trunc fo_haproxy fo_nginx >&2
	return 1
}

# The process of a replica's fecha, as this machine sees it.
replica_pid() { # CONTAINER
	sdocker inspect --format '{{.State.Pid}}' "$1"
}

# Load from the node through the balancer on PORT: wrk on 16 connections
# until end_load, two minutes at most, every response checked
# (cluster.lua, with no count of responses that would end a thread
# before the case does), each replica told by its zone; its report in
# REPORT.  The pid of wrk goes to REPORT.pid.
start_load() { # PORT REPORT
	# Started as ip netns exec, not with on_node, so that $! is wrk.
	ip netns exec "$swarm" wrk -t 2 -c 16 -d 120s --timeout 10s -s "$BATS_TEST_DIRNAME/cluster.lua" \
		"http://$node:$1/cgi-bin/fecha" -- 1000000000 60=slot-1 120=slot-2 180=slot-3 >"$2" 2>&1 &
	echo $! >"$2.pid"
}

# The load of REPORT ended (wrk reports on SIGINT), and its end awaited;
# fails unless wrk ran for SECONDS, the case's time, less one.
end_load() { # REPORT SECONDS
	local pid
	pid=$(cat "$1.pid")
	kill -0 "$pid" 2>/dev/null || { echo "$1: wrk ended before the case did:" >&2; cat "$1" >&2; return 1; }
	kill -INT "$pid"
	for _ in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	! kill -0 "$pid" 2>/dev/null || { echo "wrk still runs after SIGINT" >&2; return 1; }
	awk -v least=$(($2 - 1)) '{ for (i = 1; i <= NF; i++) if ($i ~ /^seconds=/) ran = substr($i, 9) }
		END { exit !(ran >= least) }' "$1" || {
		echo "$1: wrk ran less than the case's $2 s:" >&2
		cat "$1" >&2
		return 1
	}
}
