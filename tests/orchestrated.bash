# SPDX-License-Identifier: ISC
# Loaded by orchestrated.bats: a Docker Swarm of one node on this
# machine, as root, from Debian's docker.io and containerd unpacked (not
# installed: their package scripts would start a daemon for the whole
# machine and change its firewall) into the build tree.  dockerd, and
# the containerd it starts, run in a network namespace of their own, in
# a mount namespace where the cgroup hierarchies are mounted again and
# the daemons' usual directories are the build tree's, and in a cgroup
# of their own, which holds every container too.  Nothing of it is in
# this machine's own network or file system: taking the swarm down ends
# every process in that cgroup and removes the namespace, the cgroups
# and the directories, whatever a killed run left behind.  Every name it
# makes begins with fo-.

swarm=fo-swarm
swarm_dir=$FECHA_BUILD_DIR/tests/orchestrated
# The unpacked packages, kept from run to run.
swarm_root=$FECHA_BUILD_DIR/orchestrated/root
# The node's address, the one its published ports are on.
node=10.235.0.1
# The cgroup of the daemons and containers, in each hierarchy.
cgroup=fo-orchestrated

# Runs COMMAND in the swarm's network namespace.
on_node() {
	ip netns exec "$swarm" "$@"
}

# The docker command of the swarm's dockerd.
sdocker() {
	on_node "$swarm_root/usr/bin/docker" -H "unix://$swarm_dir/run/docker.sock" "$@"
}

# docker.io, containerd and tini as Debian has them, unpacked.
unpack_docker() {
	local debs=$FECHA_BUILD_DIR/orchestrated/debs
	[ -x "$swarm_root/usr/sbin/dockerd" ] && return 0
	rm -rf "$debs" "$swarm_root"
	mkdir -p "$debs"
	(cd "$debs" && apt-get download -q docker.io containerd tini) || return 1
	for deb in "$debs"/*.deb; do
		dpkg-deb -x "$deb" "$swarm_root" || return 1
	done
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
		pids=$(cat /sys/fs/cgroup/pids/"$cgroup"/cgroup.procs /sys/fs/cgroup/pids/"$cgroup"/*/cgroup.procs \
			/sys/fs/cgroup/pids/"$cgroup"/*/*/cgroup.procs 2>/dev/null || true)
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
	done < <(cgroup_hierarchies)
	! ip netns list | grep -q "^$swarm\b" || ip netns delete "$swarm"
	rm -rf "$swarm_dir"
}

# The swarm's namespace, with the node's address and a loopback, and
# its daemons started in it; then a swarm of one node.
swarm_up() {
	local mount options
	unpack_docker || return 1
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
