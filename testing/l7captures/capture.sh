#!/bin/bash
# Makes captures.txt: request packets of real curl and MariaDB-client traffic, captured on the
# loopback of a network namespace made for the purpose (root; needs curl and mariadb-client).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ns=nk-l7capture-$$
ip netns add "$ns"
trap 'ip netns del "$ns"' EXIT
ip -n "$ns" link set lo up
ip netns exec "$ns" python3 "$here/capture.py" "$here/captures.txt"
