"""Checks the Kubernetes example against the API's own object models (the
python3-kubernetes package: every field name and type, required fields)
and against what the agent needs: one non-root, read-only container, the
token from a Secret, logs on standard error, options the agent knows.

usage: check_manifests.py MANIFEST_DIR AGENT
Exit 77 when the models are not installed."""
import json
import pathlib
import re
import subprocess
import sys

try:
    import yaml
    from kubernetes import client
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)

PRIMITIVES = {"str": str, "int": int, "bool": bool, "float": (int, float)}


def walk(value, kind, path, errors):
    """Every key a field of the model, every value of the field's type."""
    if kind in PRIMITIVES:
        ok = isinstance(value, PRIMITIVES[kind]) and not (
            kind == "int" and isinstance(value, bool))
        if not ok:
            errors.append(f"{path}: {value!r} is not {kind}")
        return
    if kind in ("object", "datetime", "date"):
        return
    m = re.fullmatch(r"list\[(.+)\]", kind)
    if m:
        if not isinstance(value, list):
            errors.append(f"{path}: not a list")
            return
        for i, v in enumerate(value):
            walk(v, m.group(1), f"{path}[{i}]", errors)
        return
    m = re.fullmatch(r"dict\(str, (.+)\)", kind)
    if m:
        if not isinstance(value, dict):
            errors.append(f"{path}: not a map")
            return
        for k, v in value.items():
            walk(v, m.group(1), f"{path}.{k}", errors)
        return
    model = getattr(client, kind)
    if not isinstance(value, dict):
        errors.append(f"{path}: not an object ({kind})")
        return
    fields = {json_name: attr for attr, json_name in model.attribute_map.items()}
    for k, v in value.items():
        if k not in fields:
            errors.append(f"{path}.{k}: no such field in {kind}")
            continue
        walk(v, model.openapi_types[fields[k]], f"{path}.{k}", errors)


def agent_options(agent):
    """The options the agent lists, with their defaults."""
    out = subprocess.run([agent, "--help-json"], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{agent} --help-json failed: {out.stderr}")
    return {o["name"]: o["default"] for o in json.loads(out.stdout)["options"]}


def check_deployment(d, agent_opts, image_uid, accounts, errors):
    def need(cond, what):
        if not cond:
            errors.append(f"{d['metadata']['name']}: {what}")

    spec = d["spec"]
    pod = spec["template"]["spec"]
    need(spec.get("replicas") == 1, "one replica per cluster host")
    need(spec.get("strategy", {}).get("type") == "Recreate",
         "Recreate, so two agents never run for one host")
    account = pod.get("serviceAccountName")
    need(account in accounts,
         "serviceAccountName names a ServiceAccount of the example")
    need("eks.amazonaws.com/role-arn" in accounts.get(account, {}),
         "the service account names its cloud role")
    psc = pod.get("securityContext", {})
    need(psc.get("runAsNonRoot") is True, "runAsNonRoot")
    need(psc.get("runAsUser") == image_uid,
         f"runAsUser is the image's user {image_uid}")
    need(len(pod["containers"]) == 1, "one container")
    c = pod["containers"][0]
    csc = c.get("securityContext", {})
    need(csc.get("readOnlyRootFilesystem") is True, "read-only root")
    need(csc.get("allowPrivilegeEscalation") is False, "no privilege escalation")
    need(csc.get("capabilities", {}).get("drop") == ["ALL"], "all capabilities dropped")
    args = c.get("args", [])
    need("--log-type=stderr" in args, "--log-type=stderr")
    for a in args:
        name = a[2:].split("=", 1)[0]
        need(a.startswith("--") and name in agent_opts,
             f"argument {a} is an option the agent lists")
        need(name != "api-token", "the token stays out of the arguments")
    host = [a.split("=", 1)[1] for a in args if a.startswith("--host-id=")]
    need(len(host) == 1 and d["metadata"]["name"].endswith("-" + host[0]),
         "the name ends with the --host-id")
    env = {e["name"]: e for e in c.get("env", [])}
    token = env.get("OX_API_TOKEN", {})
    need("secretKeyRef" in token.get("valueFrom", {}),
         "OX_API_TOKEN from a Secret")
    req = c.get("resources", {}).get("requests", {})
    need("cpu" in req and "memory" in req, "cpu and memory requests")
    need("memory" in c.get("resources", {}).get("limits", {}), "a memory limit")
    mounts = {m["mountPath"] for m in c.get("volumeMounts", [])}
    lock = [a.split("=", 1)[1] for a in args if a.startswith("--lock-dir=")]
    need(len(lock) == 1 and lock[0] in mounts,
         "--lock-dir is a mounted writable volume")
    need(lock == [agent_opts["lock-dir"]],
         "--lock-dir is the agent's default, where a copy run by hand looks")


def main():
    mdir, agent = pathlib.Path(sys.argv[1]), sys.argv[2]
    agent_opts = agent_options(agent)
    dockerfile = (mdir / "Dockerfile").read_text()
    m = re.search(r"^USER (\d+):(\d+)$", dockerfile, re.M)
    if not m:
        sys.exit("Dockerfile: no numeric USER uid:gid")
    image_uid = int(m.group(1))
    errors, deployments, accounts = [], [], {}
    for f in sorted(mdir.glob("*.yaml")):
        for doc in yaml.safe_load_all(f.read_text()):
            if doc is None:
                continue
            kind = f"V1{doc.get('kind')}"
            if not hasattr(client, kind):
                errors.append(f"{f.name}: unknown kind {doc.get('kind')}")
                continue
            schema = []
            walk(doc, kind, f"{f.name}:{doc['kind']}", schema)
            try:  # the models refuse missing required fields
                client.ApiClient()._ApiClient__deserialize(doc, kind)
            except ValueError as e:
                schema.append(f"{f.name}: {e}")
            errors += schema
            # What the agent needs is looked at in well-formed objects only.
            if schema:
                continue
            if doc["kind"] == "Deployment":
                deployments.append(doc)
            elif doc["kind"] == "ServiceAccount":
                meta = doc["metadata"]
                accounts[meta["name"]] = meta.get("annotations", {})
    for d in deployments:
        check_deployment(d, agent_opts, image_uid, accounts, errors)
    if not deployments:
        errors.append("no Deployment found")
    for e in errors:
        print(e)
    print(f"{len(deployments)} Deployment(s) checked, {len(errors)} problem(s)")
    sys.exit(1 if errors else 0)


main()
