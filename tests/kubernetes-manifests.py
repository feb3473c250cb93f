#!/usr/bin/python3
# SPDX-License-Identifier: ISC
# kubernetes-manifests.py FILE: checks every document of the manifests
# in FILE against the Kubernetes API's types, as Debian's
# python3-kubernetes models have them: every field one of its type's (a
# misspelled field is an error, which kubectl apply would only warn of,
# or drop), every value of its field's type, every required field there.
# Then what an operator's cluster asks of a Deployment: the "restricted"
# Pod Security Standard, requests and limits, a PodDisruptionBudget, its
# replicas spread over the nodes.  Exits 1 with a line for each fault,
# its document's kind and name and the field's path.
import re
import sys

import yaml
from kubernetes import client
from kubernetes.client import models

KINDS = {
    ("v1", "ConfigMap"): "V1ConfigMap",
    ("v1", "Service"): "V1Service",
    ("apps/v1", "Deployment"): "V1Deployment",
    ("policy/v1", "PodDisruptionBudget"): "V1PodDisruptionBudget",
}

# Fields newer than these models (Kubernetes 1.22): the preStop sleep
# action of 1.30, whose one field is its seconds.
NEWER = {("V1Handler", "sleep"): {"seconds": int}}

# The longest that fecha takes to stop on SIGTERM.
DRAIN_S = 10

SCALARS = {"str": str, "int": int, "bool": bool, "float": (int, float)}


def check(value, kind, path, faults):
    """Appends to FAULTS what is wrong with VALUE as the type KIND."""
    if kind.startswith("list["):
        if not isinstance(value, list):
            faults.append(f"{path}: not a list")
            return
        for i, item in enumerate(value):
            check(item, kind[5:-1], f"{path}[{i}]", faults)
    elif kind.startswith("dict("):
        inner = re.fullmatch(r"dict\(str, (.*)\)", kind).group(1)
        if not isinstance(value, dict):
            faults.append(f"{path}: not a map")
            return
        for key, item in value.items():
            check(item, inner, f"{path}.{key}", faults)
    elif kind == "object":
        # An int or a string (a port by number or name, a quantity).
        if not isinstance(value, (int, str)) or isinstance(value, bool):
            faults.append(f"{path}: neither a number nor a string")
    elif kind in SCALARS:
        if not isinstance(value, SCALARS[kind]) or (kind != "bool" and isinstance(value, bool)):
            faults.append(f"{path}: not of type {kind}")
    else:
        model = getattr(models, kind)
        if not isinstance(value, dict):
            faults.append(f"{path}: not a {kind}")
            return
        fields = {name: attribute for attribute, name in model.attribute_map.items()}
        for key, item in value.items():
            newer = NEWER.get((kind, key))
            if newer is not None:
                if not isinstance(item, dict) or {k: type(v) for k, v in item.items()} != newer:
                    faults.append(f"{path}.{key}: not of the form {newer}")
            elif key not in fields:
                faults.append(f"{path}.{key}: no such field in {kind}")
            else:
                check(item, model.openapi_types[fields[key]], f"{path}.{key}", faults)


def main():
    faults = []
    with open(sys.argv[1], encoding="utf-8") as manifests:
        documents = [d for d in yaml.safe_load_all(manifests) if d is not None]
    deserializer = client.ApiClient()
    for document in documents:
        kind = KINDS.get((document.get("apiVersion"), document.get("kind")))
        name = f"{document.get('kind')} {document.get('metadata', {}).get('name')}"
        if kind is None:
            faults.append(f"{name}: no such kind in {document.get('apiVersion')}")
            continue
        found = []
        check(document, kind, name, found)
        faults += found
        if not found:
            # The models' own checks: required fields, enumerations.
            try:
                stripped = strip_newer(document, kind)
                getattr(deserializer, "_ApiClient__deserialize")(stripped, kind)
            except ValueError as fault:
                faults.append(f"{name}: {fault}")
    faults += [fault for document in documents if document.get("kind") == "Deployment"
               for fault in operable(document, documents)]
    for fault in faults:
        print(fault, file=sys.stderr)
    sys.exit(1 if faults or not documents else 0)


def operable(deployment, documents):
    """The faults of DEPLOYMENT that a cluster's policy or its operator
    would reject."""
    name = f"Deployment {deployment['metadata']['name']}"
    pod = deployment["spec"]["template"]["spec"]
    labels = deployment["spec"]["template"]["metadata"]["labels"]
    context = pod.get("securityContext", {})
    if context.get("runAsNonRoot") is not True or context.get("runAsUser", 0) == 0:
        yield f"{name}: not run as a user other than root"
    if context.get("seccompProfile", {}).get("type") not in ("RuntimeDefault", "Localhost"):
        yield f"{name}: no seccomp profile"
    for container in pod["containers"]:
        where = f"{name} container {container['name']}"
        own = container.get("securityContext", {})
        if own.get("allowPrivilegeEscalation") is not False:
            yield f"{where}: privilege escalation allowed"
        if own.get("capabilities", {}).get("drop") != ["ALL"]:
            yield f"{where}: capabilities kept"
        resources = container.get("resources", {})
        if "memory" not in resources.get("limits", {}) or "cpu" not in resources.get("requests", {}):
            yield f"{where}: no memory limit or no CPU request"
        if "readinessProbe" not in container or "tcpSocket" in container["readinessProbe"]:
            yield f"{where}: no readiness probe that asks for more than a connection"
        # fecha's: out of the endpoints before SIGTERM, then its drain.
        if container["image"].startswith("fecha:"):
            pause = container.get("lifecycle", {}).get("preStop", {}).get("sleep", {}).get("seconds", 0)
            if pause == 0 or pod.get("terminationGracePeriodSeconds", 30) <= pause + DRAIN_S:
                yield f"{where}: no preStop sleep, or no grace past it and fecha's drain"
    if not any(c.get("labelSelector", {}).get("matchLabels") == labels and
               c.get("topologyKey") == "kubernetes.io/hostname"
               for c in pod.get("topologySpreadConstraints", [])):
        yield f"{name}: replicas not spread over the nodes"
    if not any(d.get("kind") == "PodDisruptionBudget" and
               d["spec"]["selector"].get("matchLabels") == labels for d in documents):
        yield f"{name}: no PodDisruptionBudget"


def strip_newer(value, kind):
    """VALUE without the fields of NEWER, which the models do not take."""
    if kind.startswith("list["):
        return [strip_newer(item, kind[5:-1]) for item in value]
    if kind.startswith("dict(") or kind == "object" or kind in SCALARS:
        return value
    model = getattr(models, kind)
    fields = {name: attribute for attribute, name in model.attribute_map.items()}
    return {key: strip_newer(item, model.openapi_types[fields[key]])
            for key, item in value.items() if (kind, key) not in NEWER}


main()
