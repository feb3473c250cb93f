#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The image that make image writes (build/fecha-image.tar), as its users
# meet it: rebuilt from the same commit, then loaded and run by podman
# (image.bash) as a container engine runs it, and under podman kube play
# as the Kubernetes manifests have it.

setup_file() {
	load helper
	load orchestrated
	load image
	pods_up
	spodman load -q -i "$FECHA_BUILD_DIR/fecha-image.tar" >/dev/null
}

teardown_file() {
	load helper
	load orchestrated
	load image
	pods_down
}

setup() {
	load helper
	load orchestrated
	load image
	need cgi-fcgi
	image=$(fecha_image)
}

# Every pod and container removed; podman's words on the health
# checks' timers, which it keeps in systemd, absent here, dropped.
teardown() {
	spodman pod rm -a -f -t 0 >/dev/null 2>&1
	spodman rm -a -f -t 0 >/dev/null 2>&1
}

# The uid and capabilities of PID, as the kernel has them.
credentials_of() { # PID
	awk '$1 == "Uid:" { print "uid", $2 } $1 == "CapEff:" { print "caps", $2 }' "/proc/$1/status"
}

@test "the same commit, built in another directory under umask 002, gives the same image: one layer, owned by root, dated at the commit" {
	local elsewhere=$BATS_TEST_TMPDIR/elsewhere epoch
	epoch=$(git -C "$FECHA_SOURCE_DIR" log -1 --format=%ct)
	build_elsewhere "$elsewhere"
	(umask 002 && SOURCE_DATE_EPOCH=$epoch "$elsewhere/src/tools/image" "$elsewhere/build" "$elsewhere/fecha-image.tar")
	cmp "$FECHA_BUILD_DIR/fecha-image.tar" "$elsewhere/fecha-image.tar"
	tar -xOf "$elsewhere/fecha-image.tar" --wildcards '*/layer.tar' >"$BATS_TEST_TMPDIR/layer.tar"
	tar -tvf "$BATS_TEST_TMPDIR/layer.tar" --numeric-owner --full-time --utc >"$out"
	# No shell and nothing but fecha's own and the zones.
	run -1 grep -vE ' (fecha|fecha-probe|etc/|etc/passwd|etc/group|usr/|usr/share/(doc/fecha/(LICENSE|NOTICES)?|zoneinfo/.*|doc/|zoneinfo/)?)$' "$out"
	grep -q ' usr/share/zoneinfo/Europe/Madrid$' "$out"
	[ "$(awk '{ print $2 }' "$out" | sort -u)" = 0/0 ]
	[ "$(awk '{ print $4, $5 }' "$out" | sort -u)" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ]
}

@test "podman runs the image as its own user, with a read-only root and no capabilities, and it serves the page in the zone it is given" {
	local before after
	spodman run -d --name fecha --network host --read-only --cap-drop=all \
		-e TZ=Asia/Kathmandu "$image" >/dev/null 2>&1
	for _ in $(seq 50); do
		spodman logs fecha 2>&1 | grep -q "listening on 0.0.0.0:9000" && break
		sleep 0.1
	done
	[ "$(spodman logs fecha 2>&1)" = "fecha ${image#*:}: listening on 0.0.0.0:9000 (pid 1)" ]
	[ "$(credentials_of "$(spodman inspect -f '{{.State.Pid}}' fecha)")" = $'uid 65532\ncaps 0000000000000000' ]
	before=$(date +%s)
	on_pods_host env REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/fecha cgi-fcgi -bind -connect 127.0.0.1:9000 >"$out"
	after=$(date +%s)
	TZ=Asia/Kathmandu dated_within "$before" "$after" "$(date_text_of "$out")"
	assert_page_for "$(date_text_of "$out")"
}

@test "the image's health check, fecha-probe, passes while fecha answers and fails once it is stopped" {
	local pid
	spodman run -d --name fecha --network host --read-only --cap-drop=all "$image" >/dev/null 2>&1
	for _ in $(seq 50); do
		spodman healthcheck run fecha >/dev/null 2>&1 && break
		sleep 0.1
	done
	spodman healthcheck run fecha 2>/dev/null
	pid=$(spodman inspect -f '{{.State.Pid}}' fecha)
	kill -STOP "$pid"
	run ! spodman healthcheck run fecha
	kill -CONT "$pid"
}

@test "podman kube play starts the Kubernetes manifests as written: three replicas as their user, read-only, each passing fecha-probe; HAProxy with its ConfigMap" {
	local container
	balancer_archive "$pods_dir/images" haproxy haproxy:2.6 /usr/sbin/haproxy "$haproxy_entrypoint"
	spodman load -q -i "$pods_dir/images/haproxy.tar" >/dev/null
	{
		printf 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: fecha-haproxy\ndata:\n  haproxy.cfg: |\n'
		sed 's/^/    /' "$FECHA_SOURCE_DIR/deploy/haproxy-resolvers.cfg"
	} >"$pods_dir/configmap.yml"
	spodman kube play --configmap "$pods_dir/configmap.yml" "$FECHA_SOURCE_DIR/deploy/fecha-kubernetes.yml" >/dev/null 2>&1
	[ "$(spodman ps --filter status=running --format '{{.Names}}' | grep -v -- -infra$ | sort)" = \
		"$(printf '%s\n' fecha-haproxy-pod-0-haproxy fecha-haproxy-pod-1-haproxy fecha-pod-{0,1,2}-fecha)" ]
	for container in fecha-pod-{0,1,2}-fecha; do
		spodman exec "$container" /fecha-probe 127.0.0.1:9000
		[ "$(credentials_of "$(spodman inspect -f '{{.State.Pid}}' "$container")")" = $'uid 65532\ncaps 0000000000000000' ]
		[ "$(spodman inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ]
	done
	# HAProxy read its configuration from the ConfigMap, and still runs.
	sleep 1
	for container in fecha-haproxy-pod-{0,1}-haproxy; do
		[ "$(spodman inspect -f '{{.State.Status}}' "$container")" = running ]
		[ "$(credentials_of "$(spodman inspect -f '{{.State.Pid}}' "$container")")" = $'uid 99\ncaps 0000000000000000' ]
	done
	spodman kube down "$FECHA_SOURCE_DIR/deploy/fecha-kubernetes.yml" >/dev/null 2>&1
}
