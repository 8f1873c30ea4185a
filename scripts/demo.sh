#!/usr/bin/env bash
# The main job: a backup and a restore against the bundled reference server, in a temporary root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
# Reference server, installation, filter daemon and engine in a temporary system root; a backup,
# a change, an incremental backup, a restore of the first version and the comparison.
"$here/testing/demo/run_demo.sh"
