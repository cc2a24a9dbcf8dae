#!/bin/sh
# Prints the wifi network's name as {"name"}; empty when not on wifi.
esc() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr -d '\000-\037'; }
name=""
if command -v iwgetid >/dev/null 2>&1; then
  name=$(iwgetid -r 2>/dev/null || true)
fi
printf '{"name":"%s"}\n' "$(esc "$name")"
