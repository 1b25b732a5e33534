#!/usr/bin/env bash
# Installs what building and testing Kelvorine needs on Debian 12: the -dev packages (only the
# missing ones) and the Python packages named in pyproject.toml. Safe to run again.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libspdlog-dev libfmt-dev libxxhash-dev
  libsodium-dev libzstd-dev zlib1g-dev
  libgtest-dev libbenchmark-dev
  libasio-dev
  zstd tar
  # The compiler cache that every build shares (the wheel test builds the package once more).
  ccache
  # Allocators that users preload; the tests run the profiler in front of each.
  libjemalloc2 libtcmalloc-minimal4
)
# The browser test of the flamegraph SVG needs a headless browser.
if [[ "${KELVORINE_WITH_BROWSER:-1}" == "1" ]]; then
  DEBIAN_PACKAGES+=(chromium)
fi
# The report-service client (HTTPS, JSON; base64 comes from libsodium above), and the openssl command
# that makes the test service's certificate.
DEBIAN_PACKAGES+=(libcurl4-openssl-dev libssl-dev nlohmann-json3-dev openssl)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"
"$PYTHON" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
# Build requirements and test requirements from pyproject.toml, then the package itself.
"$PYTHON" - <<'PY' > /tmp/kelvorine-requirements.txt
import tomllib, pathlib
data = tomllib.loads(pathlib.Path("pyproject.toml").read_text())
reqs = list(data["build-system"]["requires"])
reqs += data["project"].get("optional-dependencies", {}).get("test", [])
print("\n".join(reqs))
PY
"$PYTHON" -m pip install -q -r /tmp/kelvorine-requirements.txt
