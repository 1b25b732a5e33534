#!/usr/bin/env bash
# Installs what is needed, builds and installs the package, then runs every test: the native unit
# tests (GoogleTest through ctest) and the Python tests (pytest, against the installed package).
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh || exit 1
# Every build of the same sources shares one compiler cache: the wheel test builds the package
# again in a tree of its own (scripts/build-wheel.sh).
if command -v ccache >/dev/null && [[ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
fi
python3 -m pip install -q . || exit 1

status=0
cmake -S . -B build/native-tests -G Ninja -DKELVORINE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null || exit 1
cmake --build build/native-tests --target kelvorine_native_tests -j"$(nproc)" || exit 1
ctest --test-dir build/native-tests --output-on-failure -j"$(nproc)" || status=1

# PYTHONSAFEPATH keeps the source tree's kelvorine/ (which has no native library) off sys.path, so
# the tests exercise the installed package.
PYTHONSAFEPATH=1 python3 -m pytest tests "$@" || status=1
exit $status
