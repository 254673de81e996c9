#!/usr/bin/env bash
# Builds the Debian package with CPack into build/ and checks it: both
# executables (stripped, saying the package's version), the sample files, the
# copyright file, the maintainer scripts (postinst, prerm stops the service,
# postrm purge removes the configuration, state and log folders), no file
# under /etc that an upgrade could overwrite, and the systemd unit: verified
# with systemd-analyze, its exposure at most 2.0 ("OK").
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
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || { echo "package lacks its $script" >&2; exit 1; }
done
grep -q "systemctl stop prefer-node.service" "$work/control/prerm" ||
  { echo "prerm does not stop the service" >&2; exit 1; }
for d in /etc/prefer-node /var/lib/prefer-node /var/log/prefer-node; do
  grep -q "$d" "$work/control/postrm" || { echo "postrm purge leaves $d" >&2; exit 1; }
done
# The configuration is copied into /etc by the postinst only when missing:
# nothing under /etc in the package, so no upgrade replaces an edited file.
if grep -q " ./etc/" <<<"$contents"; then
  echo "package ships files under /etc" >&2
  exit 1
fi
grep -q " ./usr/share/doc/prefer-node/copyright\$" <<<"$contents" ||
  { echo "package lacks its copyright file" >&2; exit 1; }
version="$(sed -n 's/^project(prefer-node VERSION \([0-9.]*\).*/\1/p' "$repo_root/CMakeLists.txt")"
[[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] ||
  { echo "package version $(dpkg-deb -f "$deb" Version) is not the project's $version" >&2; exit 1; }
echo "  version $version, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
dpkg-deb -x "$deb" "$work/root"
for exe in prefer-node prefer-ctl; do
  if file "$work/root/usr/bin/$exe" | grep -q "not stripped"; then
    echo "$exe is not stripped" >&2
    exit 1
  fi
done
echo "  executables stripped"
# Both say the package's version (prefer-node takes Go-style flags).
for run in "prefer-node -version" "prefer-ctl --version"; do
  set +e
  said="$("$work/root/usr/bin/"$run 2>&1)"
  rc=$?
  set -e
  [[ $rc -eq 0 ]] || { echo "$run failed (exit $rc): $said" >&2; exit 1; }
  grep -q "$version" <<<"$said" || { echo "$run says \"$said\", not $version" >&2; exit 1; }
  echo "  $run: $said"
done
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
  exposure="$(systemd-analyze security --offline=true "$work/prefer-node.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  [[ -n "$exposure" ]] || { echo "systemd-analyze security gave no exposure" >&2; exit 1; }
  echo "  unit exposure $exposure (systemd-analyze security)"
  if ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    echo "the unit's exposure $exposure is above 2.0" >&2
    exit 1
  fi
else
  echo "systemd-analyze is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
echo "package ok"
