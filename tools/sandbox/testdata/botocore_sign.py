"""Signs one request with botocore's own Signature V4 signer.

usage: botocore_sign.py SERVICE REGION URL BODY_FILE HEADERS_JSON CREDS_JSON

HEADERS_JSON holds the headers to send besides those the signer adds;
CREDS_JSON is {"AccessKeyId", "SecretAccessKey", "SessionToken"}. Prints
the headers of the signed request as a JSON object. Exits with 77 when
botocore cannot be imported.
"""

import json
import sys

try:
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    print("botocore is not installed", file=sys.stderr)
    sys.exit(77)


def main():
    service, region, url, body_file, headers, creds = sys.argv[1:7]
    with open(body_file, "rb") as f:
        body = f.read()
    creds = json.loads(creds)
    request = AWSRequest(method="POST", url=url, data=body,
                         headers=json.loads(headers))
    SigV4Auth(Credentials(creds["AccessKeyId"], creds["SecretAccessKey"],
                          creds.get("SessionToken") or None),
              service, region).add_auth(request)
    print(json.dumps({k: (v.decode() if isinstance(v, bytes) else v)
                      for k, v in request.headers.items()}))


if __name__ == "__main__":
    main()
