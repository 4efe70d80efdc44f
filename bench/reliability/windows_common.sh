# Sourced by the checks of the Windows service under Wine in place of common.sh:
# SERVICE_EXE, built into build-windows/ when missing, by its real path; then
# common.sh, which builds only what is missing of LOAD, since SERVICE is the .exe and
# the Linux service is not run.
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
SERVICE_EXE=${SERVICE_EXE:-$REPO/build-windows/service/qor-service.exe}
if [ ! -f "$SERVICE_EXE" ]; then
  "$REPO/scripts/build-windows.sh" >&2 || exit 1
fi
SERVICE_EXE=$(realpath "$SERVICE_EXE")
SERVICE=$SERVICE_EXE
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
