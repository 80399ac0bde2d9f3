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

# The release-signing key pair of the stand-in service, made once outside the
# repository. Test and demo builds take its public half as their update key, and
# the stand-in service started by the suites signs with its private half.
update_key_dir=$cache/update-key
update_key() {
  "$root/tools/devservice/make-update-key.sh" "$update_key_dir" >/dev/null && cat "$update_key_dir/update-key.pub"
}
# libsodium cross-built for Windows by scripts/setup.
sodium_win=$cache/libsodium-mingw64

build_linux() {
  local key
  key=$(update_key) || return 1
  cmake -S "$root" -B "$root/build/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_UPDATE_KEY="$key" -DTOLVANE_UPDATE_KEY_DIR="$update_key_dir" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null &&
    cmake --build "$root/build/linux"
}

# A native build with sanitizers (address or thread) in build/<kind>.
build_sanitized() {
  local kind=$1 key
  shift
  key=$(update_key) || return 1
  cmake -S "$root" -B "$root/build/$kind" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE="$kind" \
    -DTOLVANE_UPDATE_KEY="$key" -DTOLVANE_UPDATE_KEY_DIR="$update_key_dir" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null &&
    cmake --build "$root/build/$kind"
}

build_windows() {
  local key
  key=$(update_key) || return 1
  cmake -S "$root" -B "$root/build/win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DTOLVANE_UPDATE_KEY="$key" -DTOLVANE_UPDATE_KEY_DIR="$update_key_dir" -DTOLVANE_WIN_SODIUM="$sodium_win" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null &&
    cmake --build "$root/build/win"
}

wine_ready() {
  # A wineserver left from an earlier run keeps a desktop process tied to that run's
  # X display; new Wine processes would wait for it forever.
  wineserver -k >/dev/null 2>&1 || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1 || true
  fi
  # Keep one wineserver for the whole run: every test is its own process start.
  wineserver -p >/dev/null 2>&1 || true
  # The prefix's background services start with the first Wine process and live on;
  # started inside ctest they would hold its output pipe open and stall it, so they
  # are started here, with their output going nowhere.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
