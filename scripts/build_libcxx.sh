#!/usr/bin/env bash
# Builds every library and the trelm executable with clang 16 against libc++, the C++
# library of the macOS toolchain, into build/libcxx, so a standard-library feature only
# libstdc++ has fails here rather than first on a Mac. The suite does not run it: run it
# before resolving a change that uses C++ library features new to the project.
#
# Needs clang-16, libc++-16-dev and libc++abi-16-dev, and the set-up's build/third-party/
# (lwIP's source). Debian's RE2 is built against libstdc++, so RE2 is built here from
# Debian's source package (fetched once into build/third-party/, as lwIP's is).
# JOBS sets the build's parallelism (default: every core); TRELM_LWIP_SOURCE_DIR names another
# unpacked lwIP source.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
third_party=$root/build/third-party
lwip_dir=${TRELM_LWIP_SOURCE_DIR:-$third_party/lwip-2.1.3+dfsg1}
re2_version=20220601+dfsg
re2_dir=$third_party/re2-$re2_version
out=$root/build/libcxx
jobs=${JOBS:-$(nproc)}

fail() {
  echo "build_libcxx: $*" >&2
  exit 1
}

for tool in clang-16 clang++-16 cmake ninja; do
  command -v "$tool" >/dev/null || fail "$tool not found: install clang-16, cmake and ninja-build"
done
[[ -f /usr/lib/llvm-16/include/c++/v1/version ]] ||
  fail "libc++ headers not found: install libc++-16-dev and libc++abi-16-dev"
[[ -f $lwip_dir/src/core/tcp.c ]] || fail "lwIP sources not found in $lwip_dir: run scripts/setup.sh first"

if [[ ! -f $re2_dir/re2/re2.cc ]]; then
  command -v apt-get >/dev/null || fail "RE2's source is not in $re2_dir and there is no apt-get to fetch it"
  echo "build_libcxx: fetching RE2's source package"
  (cd "$third_party" && apt-get source -qq "re2=${re2_version}-1" >/dev/null 2>&1) ||
    fail "apt-get source re2=${re2_version}-1 failed: scripts/setup.sh adds the deb-src entry it needs"
fi

# RE2 as a static library for libc++. Its Unicode and Perl class tables are generated from
# the unicode-data package, which the source package leaves out; they are plain data that
# name no C++ library type, so they are taken from the installed libre2-dev's archive.
re2_lib=$out/re2/libre2.a
if [[ ! -f $re2_lib ]]; then
  system_re2=/usr/lib/$(gcc -print-multiarch)/libre2.a
  [[ -f $system_re2 ]] || fail "$system_re2 not found: install libre2-dev"
  echo "build_libcxx: building RE2 against libc++"
  objects=$out/re2/objects
  rm -rf "$objects" && mkdir -p "$objects"
  (cd "$objects" && ar x "$system_re2" perl_groups.o unicode_casefold.o unicode_groups.o)
  sources=(bitstate compile dfa filtered_re2 mimics_pcre nfa onepass parse prefilter prefilter_tree
           prog re2 regexp set simplify stringpiece tostring)
  sources=("${sources[@]/#/re2/}" util/rune util/strutil)
  printf '%s\n' "${sources[@]/#/$re2_dir/}" |
    xargs -P "$jobs" -I{} sh -c 'clang++-16 -std=c++17 -stdlib=libc++ -O2 -pthread -I"$1" -c "$2.cc" \
      -o "$3/$(basename "$2").o"' _ "$re2_dir" {} "$objects" ||
    fail "RE2 did not compile against libc++"
  ar rcs "$re2_lib.tmp" "$objects"/*.o && mv "$re2_lib.tmp" "$re2_lib"
fi

echo "build_libcxx: building the libraries and trelm against libc++ into $out"
cmake -S . -B "$out/product" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELM_LIBCXX=ON -DTRELM_LWIP_SOURCE_DIR="$lwip_dir" \
  -DTRELM_RE2_LIBRARY="$re2_lib" -DTRELM_RE2_INCLUDE_DIR="$re2_dir" >/dev/null
cmake --build "$out/product" -j "$jobs"
echo "build_libcxx: passed: $out/product/trelm"
