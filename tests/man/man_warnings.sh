#!/usr/bin/env bash
# Formats every manual page of the source tree (all sections, the line PC's
# pages included) as man(1) shows it on an 80-column terminal, with all of
# groff's warnings on, and fails on any warning.
#
#   man_warnings.sh SOURCE_DIR
#
# A page is a file named NAME.N (N a section, 1 to 9) with a .TH line;
# folders named build*, node_modules and .git are not looked in.
set -uo pipefail
src=${1:?source folder}
cd "$src" || exit 2
command -v man >/dev/null || { echo "man_warnings: man (man-db) is not installed" >&2; exit 2; }

pages=()
while IFS= read -r -d '' f; do
  grep -q '^\.TH ' "$f" && pages+=("$f")
done < <(find . \( -name 'build*' -o -name node_modules -o -name .git \) -prune -o \
              -type f -name '*.[1-9]' -print0 | sort -z)
[ "${#pages[@]}" -gt 0 ] || { echo "man_warnings: no manual page found under $src" >&2; exit 1; }

failed=0
for f in "${pages[@]}"; do
  # As lintian formats a page, with every warning (-ww) instead of the default ones.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
             man --warnings=w -E UTF-8 -l -Tutf8 -Z "$f" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "${f#./}:"
    printf '%s\n' "$warnings" | sed 's/^/  /'
    failed=1
  else
    echo "${f#./}: no warnings"
  fi
done
exit $failed
