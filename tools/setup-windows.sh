#!/usr/bin/env bash
# Installs what the Windows cross-build needs: the MinGW-w64 compilers, Wine to run the tests, and access to
# Debian's source packages (libsrt, mbedtls and cpp-httplib are built from them). Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++-mingw-w64-x86-64-posix wine64
  dpkg-dev xz-utils cmake pkg-config googletest nlohmann-json3-dev
)

SRC_LIST=/etc/apt/sources.list.d/dv-deb-src.sources
# shellcheck source=/dev/null
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
need_update=0

# True when some enabled deb-src entry already serves the release's own suite.
has_deb_src() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    grep -Eq "^[[:space:]]*deb-src([[:space:]]+\[[^]]*\])?[[:space:]]+[^[:space:]]+[[:space:]]+${codename}[[:space:]]" "$f" &&
      return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$codename" '
      function check() { if (types ~ /(^|[ \t])deb-src([ \t]|$)/ && (" " suites " ") ~ (" " suite " ") && enabled !~ /^no/) found = 1 }
      /^[ \t]*$/ { check(); types = suites = enabled = ""; next }
      tolower($1) == "types:"   { $1 = ""; types = $0 }
      tolower($1) == "suites:"  { $1 = ""; suites = $0 }
      tolower($1) == "enabled:" { enabled = tolower($2) }
      END { check(); exit found ? 0 : 1 }' "$f" && return 0
  done
  return 1
}

# The deb-src twin of the machine's own archive for the release suite (not the security or updates one).
write_deb_src() {
  local main=/etc/apt/sources.list.d/debian.sources tmp
  tmp=$(mktemp)
  if [ -f "$main" ]; then
    awk -v suite="$codename" '
      function flush() {
        if (!done && types ~ /(^|[ \t])deb([ \t]|$)/ && (" " suites " ") ~ (" " suite " ")) {
          print "Types: deb-src"; print "URIs:" uris; print "Suites: " suite; print "Components: main"
          if (signed != "") print "Signed-By:" signed
          done = 1
        }
      }
      /^[ \t]*$/ { flush(); types = suites = uris = signed = ""; next }
      /^[ \t]*#/ { next }
      tolower($1) == "types:"     { $1 = ""; types = $0 }
      tolower($1) == "suites:"    { $1 = ""; suites = $0 }
      tolower($1) == "uris:"      { $1 = ""; uris = $0 }
      tolower($1) == "signed-by:" { $1 = ""; signed = $0 }
      END { flush(); exit done ? 0 : 1 }' "$main" >"$tmp" || : >"$tmp"
  fi
  if [ ! -s "$tmp" ] && [ -f /etc/apt/sources.list ]; then
    # One-line format: take the URI of the first "deb" line for the release suite.
    local uri
    uri=$(sed -E 's/\[[^]]*\]//' /etc/apt/sources.list | awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }')
    [ -n "$uri" ] && printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$uri" "$codename" >"$tmp"
  fi
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    echo "setup-windows: no Debian archive for ${codename} found in /etc/apt; add a deb-src entry by hand" >&2
    exit 1
  fi
  install -m 0644 "$tmp" "$SRC_LIST"
  rm -f "$tmp"
}

if ! has_deb_src; then
  echo "setup-windows: adding deb-src for ${codename} in ${SRC_LIST}"
  write_deb_src
  need_update=1
fi

# A deb-src entry whose index was never fetched gives apt-get source nothing.
if [ "$need_update" = 0 ] && ! apt-cache showsrc srt 2>/dev/null | grep -c '^Package: srt' >/dev/null; then
  need_update=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup-windows: done"
