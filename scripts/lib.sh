# Shared by scripts/test and scripts/demo: where things live and how to build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tolvanevd
mkdir -p "$cache"
export CCACHE_DIR=${CCACHE_DIR:-$cache/ccache}
# Lets a clone in another folder reuse the compiled objects of this one.
export CCACHE_BASEDIR=$root
export WINEPREFIX=${WINEPREFIX:-$cache/wine}
export WINEDEBUG=-all
# No Mono or Gecko install prompts from a fresh Wine prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="

stage_start=0
stage() {
  local now
  now=$(date +%s)
  if ((stage_start)); then echo "== $stage_name took $((now - stage_start)) s"; fi
  stage_name=$1
  stage_start=$now
  if [ -n "$1" ]; then echo "== $1"; fi
}

build_linux() {
  cmake -S "$root" -B "$root/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null &&
    cmake --build "$root/build/linux"
}

build_windows() {
  cmake -S "$root" -B "$root/build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null &&
    cmake --build "$root/build/win"
}

wine_ready() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
  fi
  # Keep one wineserver for the whole run: every test is its own process start.
  wineserver -p >/dev/null 2>&1 || true
}
