# Shared by scripts/test, scripts/run and bench/: package installation and the CMake build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${VOR_JOBS:-$(nproc)}  # VOR_JOBS caps the build and test jobs on a shared machine

# What building, laying out and running the node needs (scripts/run): the Release build without
# tests or benchmarks (the compiler, CMake and the -dev packages of the libraries it finds, which
# bring their run-time libraries), python3 for lay_out_dist and sqlite3 for the two databases.
NODE_PACKAGES=(g++ cmake ninja-build pkg-config libssl-dev libpcre2-dev zlib1g-dev libsqlite3-dev
               libc-ares-dev libminizip-dev libcurl4-openssl-dev libunwind-dev python3 sqlite3)

# What the tests and benchmarks need beside it (scripts/test, bench/): GoogleTest, Google
# Benchmark, clang for the fuzz build, the other allocators malloc_bench compares with, and the
# peers and tools they run (gdb reads the crash reporter's dumps, Chromium drives the admin pages).
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
               curl openssl util-linux netcat-openbsd dnsmasq-base iproute2 nginx-light wrk chromium
               libjemalloc-dev libgoogle-perftools-dev libmimalloc-dev gdb unzip)

# install_packages PACKAGE...: installs those of the packages named that are missing.
install_packages() {
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# install_all_packages: both lists, what the tests and benchmarks run on.
install_all_packages() { install_packages "${NODE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"; }

# configure_build_folder DIR [cmake args...]
configure_build_folder() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  configure_build_folder "$@"
  cmake --build "$1" -j "$JOBS"
}

# lay_out_dist BUILD DIST: the runtime tree from a build. The programs and libvorcore.so go to
# bin/; every library delivered beside vorcore goes where the build's manifest puts its kind
# (modules in modules/, plug-ins in plugins/, the crash hook in bin/ with the crash reporter;
# fixtures are for tests and stay in the build);
# then the shipped defaults, keeping files already in DIST (edited settings).
lay_out_dist() {
  local build=$1 dist=$2 kind file soname link folder
  mkdir -p "$dist"/{bin,config,logs,modules,plugins,wwwroot}
  cp -a "$build"/libvorcore.so* "$build/quorind" "$build/quorinctl" "$dist/bin/"
  cp -a "$build/faultpost/faultpost" "$dist/bin/"
  while read -r kind file soname link; do
    case $kind in
      module) folder=modules ;;
      plugin) folder=plugins ;;
      bin) folder=bin ;;
      *) continue ;;
    esac
    cp -a "$build/$file" "$build/$soname" "$build/$link" "$dist/$folder/"
  done <"$build/deliverables.txt"
  cp -rn "$ROOT/dist/." "$dist/"
  add_shipped_modules "$ROOT/dist/modules/vuved.ini" "$dist/modules/vuved.ini"
  add_shipped_modules "$ROOT/dist/modules/zazudaza.ini" "$dist/modules/zazudaza.ini"
}

# add_shipped_modules SHIPPED KEPT: a vuved.ini or zazudaza.ini kept from an earlier lay-out gains
# the module-N/export-N pairs of modules shipped since (a library it names in no module line),
# each at its shipped index or else the next free one; everything else in it stays as edited.
add_shipped_modules() {
  [ -f "$1" ] && [ -f "$2" ] || return 0
  python3 - "$1" "$2" <<'PY'
import re, sys

def pairs(lines):
    found, exports = {}, {}
    for line in lines:
        m = re.match(r"\s*(module|export)-(\d+)\s*=\s*(.*?)\s*$", line)
        if m:
            (found if m.group(1) == "module" else exports)[int(m.group(2))] = m.group(3)
    return found, exports

shipped = open(sys.argv[1]).read().splitlines()
kept = open(sys.argv[2]).read().splitlines()
shipped_modules, shipped_exports = pairs(shipped)
kept_modules, _ = pairs(kept)
added = []
for shipped_index, library in sorted(shipped_modules.items()):
    if library in kept_modules.values() or shipped_index not in shipped_exports:
        continue
    index = shipped_index
    while index in kept_modules:
        index += 1
    kept_modules[index] = library
    added += ["module-%d=%s" % (index, library), "export-%d=%s" % (index, shipped_exports[shipped_index])]
if added:
    at = next((i for i, line in enumerate(kept) if line.strip() == "[modules]"), None)
    if at is None:
        kept += ["", "[modules]"] + added
    else:
        end = at + 1
        while end < len(kept) and not kept[end].strip().startswith("["):
            end += 1
        while end > at + 1 and not kept[end - 1].strip():
            end -= 1
        kept[end:end] = added
    open(sys.argv[2], "w").write("\n".join(kept) + "\n")
PY
}

# make_config_db DIST: the configuration database, made only when missing (an existing one is
# never touched): the shipped schema and rows plus an "admin" account whose random password is
# printed once and kept in config/admin-password.txt (mode 0600). Built in a temporary file, then
# renamed into place.
make_config_db() {
  local config=$1/config db=$1/config/zazudaza.db tmp password md5
  [ -e "$db" ] && return 0
  tmp=$(mktemp "$db.XXXXXX")
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  md5=$(printf '%s' "$password" | md5sum | cut -d' ' -f1)
  if ! sqlite3 -bail "$tmp" < "$ROOT/dist/config/zazudaza.sql" ||
     ! sqlite3 -bail "$tmp" "insert into wc_user(username, password, lastlogtime) values('admin', '$md5', 0)"; then
    rm -f "$tmp"
    return 1
  fi
  (umask 077 && printf '%s\n' "$password" > "$config/admin-password.txt")
  mv "$tmp" "$db"
  echo "admin password: $password (kept in $config/admin-password.txt)"
}

# make_iplook_db DIST: the IP-location database, made empty only when missing: the table that location data goes in
# (num, low, high, district, note; see README), so a default start reads it without an error. num
# is the table's key: the rows are read in pages by num, which an unindexed table scans whole for
# every page.
make_iplook_db() {
  local db=$1/config/iplook.db tmp
  [ -e "$db" ] && return 0
  tmp=$(mktemp "$db.XXXXXX")
  if ! sqlite3 -bail "$tmp" \
       "create table iplook(num integer primary key, low integer, high integer, district text, note text)"; then
    rm -f "$tmp"
    return 1
  fi
  mv "$tmp" "$db"
}
