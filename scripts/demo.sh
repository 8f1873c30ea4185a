#!/usr/bin/env bash
# The main job: a backup and a restore against the bundled reference server, in a temporary root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
echo "Built. The backup engine is not there yet: the backup-and-restore demonstration arrives with it."
