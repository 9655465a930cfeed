#!/usr/bin/env bash
# scripts/demo-handler in a user account of its own (a fresh HOME and XDG folders, no desktop
# environment): while the demo runs its entry handles ondrel-sign links as GIO resolves them;
# afterwards the user's own handler, or none, is back and the demo's entry is gone.
#   demo_handler_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/demo-handler
mime=x-scheme-handler/ondrel-sign
fail() { echo "FAIL: $*" >&2; exit 1; }

# A fresh account in $home, with an executable program for the entries (GIO loads an entry only when
# its program exists).
new_home() {
  home=$(mktemp -d)
  export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_DATA_DIRS=$home/system
  unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_DATA_DIRS" "$home/dir with \$x"
  printf '#!/bin/sh\n' >"$home/dir with \$x/agent"
  chmod +x "$home/dir with \$x/agent"
}
# The default application GIO gives for the scheme, or "none".
handler() {
  local out
  out=$(gio mime "$mime" | head -n1)
  case $out in
    "Default application for"*) echo "${out##*: }" ;;
    *) echo none ;;
  esac
}
# The user's own default for the scheme in their list, or nothing. GIO alone cannot tell it apart:
# with the default gone it still answers with an entry the list merely associates with the scheme.
user_default() {
  awk -v key="$mime=" '/^\[/ { section = $0; next }
    section == "[Default Applications]" && index($0, key) == 1 { print substr($0, length(key) + 1) }' \
    "$XDG_CONFIG_HOME/mimeapps.list"
}

# A user with a handler of their own, among other associations.
own_handler() {
  printf '[Desktop Entry]\nType=Application\nName=Mine\nExec=/bin/true %%u\nMimeType=%s;\n' "$mime" \
    >"$XDG_DATA_HOME/applications/mine.desktop"
  printf '[Default Applications]\ntext/plain=mine.desktop\n%s=mine.desktop\n\n[Added Associations]\n%s=mine.desktop;\n' \
    "$mime" "$mime" >"$XDG_CONFIG_HOME/mimeapps.list"
  [ "$(handler)" = mine.desktop ] || fail "the user's handler was not set up: $(handler)"
}

# The user had a handler of their own.
new_home
trap 'rm -rf "$home"' EXIT
own_handler
"$script" register "$home/state" env "A=1" "$home/dir with \$x/agent"
[ "$(handler)" = ondrel-sign-demo.desktop ] || fail "the demo's entry does not handle the links: $(handler)"
"$script" restore "$home/state"
[ "$(handler)" = mine.desktop ] || fail "the user's handler is not back: $(handler)"
[ "$(user_default)" = mine.desktop ] || fail "the user's default is not back: $(user_default)"
[ ! -e "$XDG_DATA_HOME/applications/ondrel-sign-demo.desktop" ] || fail "the demo's entry is left"
grep -qx "text/plain=mine.desktop" "$XDG_CONFIG_HOME/mimeapps.list" || fail "another association was lost"
! grep -q ondrel-sign-demo "$XDG_CONFIG_HOME/mimeapps.list" || fail "the demo is still named: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"
rm -rf "$home"

# A demo killed before it could put the handler back: the next demo finds its own entry as the
# default, and what it puts back is still the user's handler.
new_home
own_handler
"$script" register "$home/state" "$home/dir with \$x/agent"
"$script" register "$home/state" "$home/dir with \$x/agent"
[ "$(handler)" = ondrel-sign-demo.desktop ] || fail "the demo's entry does not handle the links: $(handler)"
"$script" restore "$home/state"
[ "$(handler)" = mine.desktop ] || fail "the user's handler is not back after an interrupted demo: $(handler)"
[ "$(user_default)" = mine.desktop ] || fail "the user's default is not back after an interrupted demo: $(user_default)"
! grep -q ondrel-sign-demo "$XDG_CONFIG_HOME/mimeapps.list" || fail "the demo is still named: $(cat "$XDG_CONFIG_HOME/mimeapps.list")"
rm -rf "$home"

# The user had none.
new_home
"$script" register "$home/state" "$home/dir with \$x/agent"
[ "$(handler)" = ondrel-sign-demo.desktop ] || fail "the demo's entry does not handle the links: $(handler)"
"$script" restore "$home/state"
[ "$(handler)" = none ] || fail "a handler is left: $(handler)"
! grep -rq ondrel-sign-demo "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" || fail "the demo is still named: $(grep -r ondrel-sign-demo "$home")"
echo "demo handler put back"
