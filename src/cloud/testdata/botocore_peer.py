#!/usr/bin/python3
"""botocore as the reference peer of the cloud client's tests.

Reads a JSON list of jobs on stdin and writes a JSON list of answers, one
per job, on stdout. No network: nothing here sends a request.

Jobs:
  {"kind": "sign", "method", "url", "headers": [[name, value]...],
   "params": [[name, value]...] (optional: the query, decoded),
   "body", "region", "service", "access_key", "secret_key", "token",
   "amz_date": "20150830T123600Z"}
    -> {"creq", "sts", "authz"} from botocore.auth.SigV4Auth.
  {"kind": "serialize", "service": "docdb"|"ssm"|"sts", "operation",
   "params"}
    -> {"body", "headers"} from botocore.serialize (the params are
       validated against the service's model first).
  {"kind": "parse", "service", "operation", "status", "headers", "body"}
    -> the dict botocore.parsers makes of the answer, time stamps as
       {"epoch_us": N}, ResponseMetadata left out.
"""
import datetime
import json
import os
import sys
import types

for k in list(os.environ):
    if k.startswith("AWS_"):
        del os.environ[k]
os.environ["AWS_CONFIG_FILE"] = "/nonexistent/aws-config"
os.environ["AWS_SHARED_CREDENTIALS_FILE"] = "/nonexistent/aws-credentials"
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

import botocore.auth  # noqa: E402
import botocore.parsers  # noqa: E402
import botocore.session  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.serialize import create_serializer  # noqa: E402

_frozen = [datetime.datetime(2015, 8, 30, 12, 36, 0)]


class _FrozenClock(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return _frozen[0]

    @classmethod
    def now(cls, tz=None):
        return _frozen[0].replace(tzinfo=tz) if tz is not None else _frozen[0]


_shim = types.ModuleType("datetime_frozen")
_shim.__dict__.update(datetime.__dict__)
_shim.datetime = _FrozenClock
botocore.auth.datetime = _shim  # the fixed clock only inside botocore.auth


class _Recording(botocore.auth.SigV4Auth):
    def canonical_request(self, request):
        self.creq = super().canonical_request(request)
        return self.creq

    def string_to_sign(self, request, canonical_request):
        self.sts = super().string_to_sign(request, canonical_request)
        return self.sts


SESSION = botocore.session.get_session()
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def sign(job):
    _frozen[0] = datetime.datetime.strptime(job["amz_date"], "%Y%m%dT%H%M%SZ")
    req = AWSRequest(method=job["method"], url=job["url"],
                     data=job["body"].encode("utf-8"))
    for name, value in job["headers"]:
        req.headers[name] = value
    if job.get("params"):
        req.params = [tuple(p) for p in job["params"]]
    creds = Credentials(job["access_key"], job["secret_key"],
                        job.get("token") or None)
    signer = _Recording(creds, job["service"], job["region"])
    signer.add_auth(req)
    authz = req.headers["Authorization"]
    if isinstance(authz, bytes):
        authz = authz.decode()
    return {"creq": signer.creq, "sts": signer.sts, "authz": authz}


def serialize(job):
    model = SESSION.get_service_model(job["service"])
    op = model.operation_model(job["operation"])
    req = create_serializer(model.metadata["protocol"]).serialize_to_request(
        job["params"], op)
    body = req["body"]
    if isinstance(body, bytes):
        body = body.decode("utf-8")
    elif isinstance(body, dict):  # the query serializer hands back a dict
        from botocore.utils import percent_encode_sequence
        body = percent_encode_sequence(body)
    headers = {k: (v.decode() if isinstance(v, bytes) else v)
               for k, v in req["headers"].items()}
    return {"body": body, "headers": headers}


def _plain(v):
    if isinstance(v, datetime.datetime):
        return {"epoch_us": (v - EPOCH) // datetime.timedelta(microseconds=1)}
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_plain(x) for x in v]
    if isinstance(v, bytes):
        return v.decode()
    return v


def parse(job):
    model = SESSION.get_service_model(job["service"])
    op = model.operation_model(job["operation"])
    parser = botocore.parsers.create_parser(model.metadata["protocol"])
    parsed = parser.parse({"status_code": job["status"],
                           "headers": job.get("headers", {}),
                           "body": job["body"].encode("utf-8")},
                          op.output_shape)
    parsed.pop("ResponseMetadata", None)
    return _plain(parsed)


def main():
    jobs = json.load(sys.stdin)
    kinds = {"sign": sign, "serialize": serialize, "parse": parse}
    json.dump([kinds[j["kind"]](j) for j in jobs], sys.stdout)


if __name__ == "__main__":
    main()
