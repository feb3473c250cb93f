#!/usr/bin/env bats
# SPDX-License-Identifier: ISC
# The image that make image writes (build/fecha-image.tar), as its users
# meet it: rebuilt from the same commit, then loaded and run by podman
# (image.bash) as a container engine runs it, and under podman kube play
# as the Kubernetes manifests have it, once they pass the checks of an
# API server and an operator (kubernetes-manifests.py).

setup_file() {
	# This run's names, for its tests and teardown_file too.
	export FECHA_ORCHESTRATED_RUN=$$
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

# Passes if the health check that podman made of CONTAINER's liveness
# probe passes, run as podman runs it.  podman before 4.4 (Debian 12
# has 4.3) makes an exec probe a shell's command, "COMMAND || exit 1",
# which an image with no shell cannot run: there its words are checked
# to be the probe's, and the probe run in the container without it, as
# Kubernetes and later podman run it.
liveness_passes() { # CONTAINER
	local check
	check=$(spodman inspect -f '{{json .Config.Healthcheck.Test}}' "$1")
	case $check in
	'["CMD-SHELL",'*)
		[ "$check" = '["CMD-SHELL","/fecha-probe","||","exit","1"]' ] || { echo "$1: $check" >&2; return 1; }
		spodman exec "$1" /fecha-probe ;;
	*)
		for _ in $(seq 50); do
			spodman healthcheck run "$1" >/dev/null 2>&1 && return 0
			sleep 0.1
		done
		spodman healthcheck run "$1" ;;
	esac
}

@test "the same commit, checked out under umask 077 and built in another directory, gives the same image: one layer, owned by root, dated at the commit, labelled with the commit and the licence" {
	local elsewhere=$BATS_TEST_TMPDIR/elsewhere epoch config
	epoch=$(git -C "$FECHA_SOURCE_DIR" log -1 --format=%ct)
	build_elsewhere "$elsewhere"
	# A checkout's files as git writes them under umask 077.
	find "$elsewhere/src" -path "$elsewhere/src/.git" -prune -o -exec chmod go-rwx {} +
	(umask 077 && SOURCE_DATE_EPOCH=$epoch "$elsewhere/src/tools/image" "$elsewhere/build" "$elsewhere/fecha-image.tar")
	tar -xOf "$elsewhere/fecha-image.tar" --wildcards '*/layer.tar' >"$BATS_TEST_TMPDIR/layer.tar"
	tar -tvf "$BATS_TEST_TMPDIR/layer.tar" --numeric-owner --full-time --utc >"$out"
	grep -E ' (usr/share/doc/fecha/(LICENSE|NOTICES))$' "$out" >"$BATS_TEST_TMPDIR/docs"
	[ "$(awk '{ print $1 }' "$BATS_TEST_TMPDIR/docs")" = $'-rw-r--r--\n-rw-r--r--' ]
	cmp "$FECHA_BUILD_DIR/fecha-image.tar" "$elsewhere/fecha-image.tar"
	# No shell and nothing but fecha's own and the zones.
	run -1 grep -vE ' (fecha|fecha-probe|etc/|etc/passwd|etc/group|usr/|usr/share/(doc/fecha/(LICENSE|NOTICES)?|zoneinfo/.*|doc/|zoneinfo/)?)$' "$out"
	grep -q ' usr/share/zoneinfo/Europe/Madrid$' "$out"
	[ "$(awk '{ print $2 }' "$out" | sort -u)" = 0/0 ]
	[ "$(awk '{ print $4, $5 }' "$out" | sort -u)" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ]
	config=$(tar -xOf "$elsewhere/fecha-image.tar" manifest.json | sed 's/.*"Config":"\([^"]*\)".*/\1/')
	tar -xOf "$elsewhere/fecha-image.tar" "$config" | python3 -c 'import json, sys
labels = json.load(sys.stdin)["config"]["Labels"]
print(labels["org.opencontainers.image.revision"], labels["org.opencontainers.image.licenses"])' >"$out"
	[ "$(cat "$out")" = "$(git -C "$FECHA_SOURCE_DIR" rev-parse HEAD) ISC" ]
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

@test "the image's health check, fecha-probe, follows FECHA_LISTEN: it passes while fecha answers, on the image's port or another, and fails once fecha is stopped" {
	local listen pid
	for listen in "" 0.0.0.0:9001; do
		spodman run -d --name fecha --network host --read-only --cap-drop=all \
			${listen:+-e FECHA_LISTEN=$listen} "$image" >/dev/null 2>&1
		for _ in $(seq 50); do
			spodman healthcheck run fecha >/dev/null 2>&1 && break
			sleep 0.1
		done
		spodman healthcheck run fecha 2>/dev/null || { echo "unhealthy with FECHA_LISTEN=$listen" >&2; return 1; }
		pid=$(spodman inspect -f '{{.State.Pid}}' fecha)
		kill -STOP "$pid"
		run ! spodman healthcheck run fecha
		kill -CONT "$pid"
		spodman rm -f -t 0 fecha >/dev/null 2>&1
	done
}

@test "the Kubernetes manifests are of the API's types, restricted, bounded, budgeted and spread; a misspelled field fails the check" {
	local manifests=$FECHA_SOURCE_DIR/deploy/fecha-kubernetes.yml fault
	"$BATS_TEST_DIRNAME/kubernetes-manifests.py" "$manifests"
	for fault in s/readinessProbe:/readinesProbe:/ s/containers:/container:/ \
		's/seccompProfile: {type: RuntimeDefault}/seccompProfile: {typ: RuntimeDefault}/' \
		's/sleep: {seconds: 5}/sleep: {second: 5}/' 's/periodSeconds: 1$/periodSeconds: one/'; do
		sed "$fault" "$manifests" >"$BATS_TEST_TMPDIR/faulty.yml"
		! cmp -s "$manifests" "$BATS_TEST_TMPDIR/faulty.yml" || { echo "$fault changed nothing" >&2; return 1; }
		run -1 "$BATS_TEST_DIRNAME/kubernetes-manifests.py" "$BATS_TEST_TMPDIR/faulty.yml"
		[ -n "$output" ]
	done
}

@test "podman kube play starts the Kubernetes manifests: three replicas as their user, read-only, each passing the probe podman made of its liveness probe; HAProxy with its ConfigMap, not ready with no replica it can find; nothing left outside the test's namespaces" {
	local container networks
	networks=$(ls -A /etc/cni/net.d 2>/dev/null || true)
	balancer_archive "$pods_dir/images" haproxy haproxy:2.6 /usr/sbin/haproxy "$haproxy_entrypoint"
	spodman load -q -i "$pods_dir/images/haproxy.tar" >/dev/null
	{
		printf 'apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: fecha-haproxy\ndata:\n  haproxy.cfg: |\n'
		sed 's/^/    /' "$FECHA_SOURCE_DIR/deploy/haproxy-resolvers.cfg"
	} >"$pods_dir/configmap.yml"
	# podman has no namespaces of pods: the one it would be is given.
	sed '/- name: NAMESPACE/{N;N;s/.*/            - {name: NAMESPACE, value: default}/}' \
		"$FECHA_SOURCE_DIR/deploy/fecha-kubernetes.yml" >"$pods_dir/fecha-kubernetes.yml"
	spodman kube play --configmap "$pods_dir/configmap.yml" "$pods_dir/fecha-kubernetes.yml" >"$out" 2>&1 || {
		cat "$out" >&2
		return 1
	}
	[ "$(spodman ps --filter status=running --format '{{.Names}}' | grep -v -- -infra$ | sort)" = \
		"$(printf '%s\n' fecha-haproxy-pod-0-haproxy fecha-haproxy-pod-1-haproxy fecha-pod-{0,1,2}-fecha)" ]
	for container in fecha-pod-{0,1,2}-fecha; do
		liveness_passes "$container"
		[ "$(credentials_of "$(spodman inspect -f '{{.State.Pid}}' "$container")")" = $'uid 65532\ncaps 0000000000000000' ]
		[ "$(spodman inspect -f '{{.HostConfig.ReadonlyRootfs}}' "$container")" = true ]
	done
	# HAProxy read its configuration from the ConfigMap, and still runs;
	# podman has no Service's name to resolve, so no replica is up.
	sleep 1
	for container in fecha-haproxy-pod-{0,1}-haproxy; do
		[ "$(spodman inspect -f '{{.State.Status}}' "$container")" = running ]
		[ "$(credentials_of "$(spodman inspect -f '{{.State.Pid}}' "$container")")" = $'uid 99\ncaps 0000000000000000' ]
		run -0 nsenter -t "$(spodman inspect -f '{{.State.Pid}}' "$container")" -n \
			curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/ready
		[ "$output" = 503 ]
	done
	spodman kube down "$pods_dir/fecha-kubernetes.yml" >/dev/null 2>&1
	[ "$(ls -A /etc/cni/net.d 2>/dev/null || true)" = "$networks" ]
}
