"""Parses answers of the sandbox with botocore's own response parser.

usage: botocore_parse.py ANSWERS_FILE

ANSWERS_FILE holds a JSON list of {"service", "operation", "status",
"body", "headers"}. Prints a JSON list with the parsed result of each:
timestamps as ISO 8601 texts in UTC, blobs as text. Exits with 77 when
botocore cannot be imported, so that the caller can skip.
"""

import datetime
import json
import sys

try:
    import botocore.parsers
    import botocore.session
    from botocore.awsrequest import HeadersDict
except ImportError:
    print("botocore is not installed", file=sys.stderr)
    sys.exit(77)


def plain(value):
    if isinstance(value, datetime.datetime):
        return value.astimezone(datetime.timezone.utc).isoformat()
    if isinstance(value, bytes):
        return value.decode()
    return str(value)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        answers = json.load(f)
    session = botocore.session.get_session()
    models = {}
    results = []
    for a in answers:
        service = a["service"]
        if service not in models:
            models[service] = session.get_service_model(service)
        model = models[service]
        op = model.operation_model(a["operation"])
        parser = botocore.parsers.create_parser(model.metadata["protocol"])
        results.append(parser.parse(
            {"status_code": a["status"],
             # Header names compare without case, as on a real response.
             "headers": HeadersDict(a.get("headers", {})),
             "body": a["body"].encode()},
            op.output_shape))
    print(json.dumps(results, default=plain))


if __name__ == "__main__":
    main()
