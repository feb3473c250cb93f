# SPDX-License-Identifier: ISC
# Loaded by image.bats: podman, as root, with everything of its own in
# the build tree and in namespaces of the test's (with cgroup_hierarchies
# of orchestrated.bash): a network namespace with a loopback alone, where
# podman's networks and firewall rules are made, a mount namespace
# where /var/lib and /run are empty (podman keeps a cache in
# /var/lib/containers whatever its storage, and its pods' network
# namespaces in /run/netns), podman's network files in the build tree
# (podman kube play writes its network's in /etc/cni/net.d otherwise,
# and leaves it there), and a cgroup namespace whose root is a
# cgroup of the test's, where podman makes the cgroups of its containers.
# A holder process keeps the namespaces while the tests run; taking
# them down ends every process in the cgroup and the holder, and removes
# the cgroups and the directories, whatever a killed run left behind.
# Its names end with the run's number, as orchestrated.bash has them.

# The names of run RUN.
pods_names() { # RUN
	pods_dir=$FECHA_BUILD_DIR/tests/image-$1
	# The cgroup of the containers, in each hierarchy.
	pods_cgroup=fo-image-$1
}
pods_names "$run_id"

# podman in the holder's namespaces, with the settings it needs here:
# runc, cgroups without systemd, events to a file, and no ulimits of
# its own (it would raise them past what a container may set).  Its run
# root is in the holder's own /run: podman takes no path of more than
# 50 characters for it.
spodman() {
	nsenter -t "$(cat "$pods_dir/holder.pid")" -C -n -m \
		env CONTAINERS_CONF="$pods_dir/containers.conf" podman --root "$pods_dir/storage" \
		--runroot /run/fo-podman --tmpdir "$pods_dir/tmp" --storage-driver overlay "$@"
}

# A command in the holder's network namespace: the containers' host.
on_pods_host() {
	nsenter -t "$(cat "$pods_dir/holder.pid")" -n "$@"
}

pods_up() {
	local mount options left
	for left in $(killed_runs fo-image); do
		(pods_names "$left" && pods_down) || return 1
	done
	pods_down || return 1
	mkdir -p "$pods_dir"/{storage,tmp,networks}
	cat >"$pods_dir/containers.conf" <<-EOF
		[containers]
		default_ulimits = []
		[engine]
		runtime = "runc"
		cgroup_manager = "cgroupfs"
		events_logger = "file"
		[network]
		network_config_dir = "$pods_dir/networks"
	EOF
	while read -r mount options; do
		mkdir "$mount/$pods_cgroup" || return 1
	done < <(cgroup_hierarchies)
	# A new cpuset has no processors and no memory until given them.
	cat /sys/fs/cgroup/cpuset/cpuset.cpus >"/sys/fs/cgroup/cpuset/$pods_cgroup/cpuset.cpus"
	cat /sys/fs/cgroup/cpuset/cpuset.mems >"/sys/fs/cgroup/cpuset/$pods_cgroup/cpuset.mems"
	# The holder, moved to the cgroup first: its cgroup namespace has
	# that cgroup for its root, so that podman's cgroups are made in it.
	(
		while read -r mount options; do
			echo "$BASHPID" >"$mount/$pods_cgroup/cgroup.procs"
		done < <(cgroup_hierarchies)
		exec unshare -C -n -m --propagation private sleep infinity
	) </dev/null >/dev/null 2>&1 &
	echo $! >"$pods_dir/holder.pid"
	for _ in $(seq 50); do
		[ "$(cat "/proc/$!/comm")" != sleep ] || break
		sleep 0.1
	done
	# The hierarchies mounted again in it, as its cgroup namespace shows them.
	nsenter -t "$!" -C -n -m bash -c '
		set -e
		mount -t tmpfs -o mode=755 fo-cgroup /sys/fs/cgroup
		while read -r mount options; do
			mkdir -p "$mount"
			mount -t cgroup -o "${options#*,relatime,}" cgroup "$mount"
		done
		mount -t tmpfs -o mode=755 fo-var-lib /var/lib
		mount -t tmpfs -o mode=755 fo-run /run
		ip link set lo up' <<<"$(cgroup_hierarchies)"
}

# Every container ended and the holder with them; the cgroups and the
# directories removed.
pods_down() {
	local holder mount pids
	for _ in $(seq 50); do
		pids=$(find "/sys/fs/cgroup/pids/$pods_cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
		[ -n "$pids" ] || break
		# shellcheck disable=SC2086
		kill -KILL $pids 2>/dev/null || true
		sleep 0.1
	done
	holder=$(cat "$pods_dir/holder.pid" 2>/dev/null || true)
	# Only the holder of a run before, still in a network of its own.
	if [ -n "$holder" ] && [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] &&
		[ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ]; then
		kill -KILL "$holder"
	fi
	while read -r mount _; do
		[ -d "$mount/$pods_cgroup" ] || continue
		find "$mount/$pods_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
		[ ! -d "$mount/$pods_cgroup" ] || { echo "cgroup $mount/$pods_cgroup is still there" >&2; return 1; }
	done < <(cgroup_hierarchies)
	rm -rf "$pods_dir"
}
