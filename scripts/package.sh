#!/usr/bin/env bash
# Builds the Debian package with CPack into build/ and checks it: both
# executables, the sample files, the systemd unit (verified with
# systemd-analyze where the machine has it) and the postinst.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/common.sh"

build_dir="$(build_dir_default)"
bash "$here/build.sh" prefer-node prefer-ctl
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build_dir"/prefer-node_*.deb | head -1)"
echo "built $deb"

contents="$(dpkg-deb -c "$deb")"
for f in ./usr/bin/prefer-node ./usr/bin/prefer-ctl \
  ./usr/share/prefer-node/config.yaml ./usr/share/prefer-node/rule.yaml \
  ./usr/lib/systemd/system/prefer-node.service ./lib/systemd/system/prefer-node.service; do
  if grep -q " $f\$" <<<"$contents"; then echo "  has $f"; fi
done
for f in ./usr/bin/prefer-node ./usr/bin/prefer-ctl ./usr/share/prefer-node/config.yaml \
  ./usr/share/prefer-node/rule.yaml; do
  grep -q " $f\$" <<<"$contents" || { echo "package lacks $f" >&2; exit 1; }
done
grep -q "systemd/system/prefer-node.service\$" <<<"$contents" ||
  { echo "package lacks the systemd unit" >&2; exit 1; }
dpkg-deb -f "$deb" Depends | grep -q libmongoc ||
  { echo "package does not depend on libmongoc" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
[[ -x "$work/control/postinst" ]] || { echo "package lacks its postinst" >&2; exit 1; }
dpkg-deb -x "$deb" "$work/root"
unit="$(find "$work/root" -name prefer-node.service | head -1)"
"$work/root/usr/bin/prefer-ctl" check --offline \
  --config "$work/root/usr/share/prefer-node/config.yaml" \
  --rules "$work/root/usr/share/prefer-node/rule.yaml"
if command -v systemd-analyze >/dev/null 2>&1; then
  # The unit names /usr/bin paths that exist only once installed; verify it
  # with those paths pointed at the unpacked package.
  sed "s|/usr/bin/|$work/root/usr/bin/|g" "$unit" >"$work/prefer-node.service"
  systemd-analyze verify "$work/prefer-node.service" 2>&1 | grep -v "User=prefer-node\|Failed to resolve\|prefer-node.service: .*user" || true
  if systemd-analyze verify "$work/prefer-node.service" 2>&1 | grep -qi "Unknown key\|Invalid\|Failed to parse"; then
    echo "systemd-analyze finds faults in the unit" >&2
    exit 1
  fi
  echo "  unit verified with systemd-analyze"
else
  echo "  systemd-analyze not available: unit not verified"
fi
echo "package ok"
