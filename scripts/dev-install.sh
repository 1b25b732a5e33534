#!/usr/bin/env bash
# Development shortcut: rebuilds the extension incrementally in build/dev and copies it, with the
# Python package, over an installed copy (after one `pip install .`). Serialised with a lock so
# that several shells can call it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>/tmp/kelvorine-dev-install.lock
flock 9
if [[ ! -f build/dev/build.ninja ]]; then
  cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build build/dev --target kelvorine_ext kelvorine_render_module -j2
site=$(cd /tmp && python3 -c 'import kelvorine, os; print(os.path.dirname(kelvorine.__file__))')
# Replace the library by rename, so running processes keep their mapped copy.
for lib in build/dev/_kelvorine.*.so build/dev/render/_kelvorine_render.so; do
  cp "$lib" "$site/.new.so" && mv "$site/.new.so" "$site/$(basename "$lib")"
done
cp kelvorine/*.py "$site/"
# Fresh bytecode, as an install leaves it: every profiled run imports these modules at start-up.
python3 -m compileall -q "$site" >/dev/null
cp kelvorine.pth "$(dirname "$site")/"
