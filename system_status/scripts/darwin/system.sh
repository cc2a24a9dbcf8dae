#!/bin/sh
# Prints the system status as {"os","name","cpu","speed","ram"} from what
# Linux offers (os-release, /proc). Replace with the platform's own script
# where there is one.
esc() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr -d '\000-\037'; }

os=""
if [ -r /etc/os-release ]; then
  os=$(sed -n 's/^PRETTY_NAME=//p' /etc/os-release | sed -e 's/^"//' -e 's/"$//')
fi
[ -n "$os" ] || os=$(uname -sr)
name=$(uname -n)
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo 2>/dev/null | head -n 1)
[ -n "$cpu" ] || cpu=$(uname -m)
mhz=$(sed -n 's/^cpu MHz[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo 2>/dev/null | head -n 1)
speed=""
[ -n "$mhz" ] && speed=$(awk -v m="$mhz" 'BEGIN { printf "%.2fGHz", m / 1000 }')
kb=$(sed -n 's/^MemTotal:[[:space:]]*\([0-9]*\).*/\1/p' /proc/meminfo 2>/dev/null)
ram=""
[ -n "$kb" ] && ram=$(awk -v k="$kb" 'BEGIN { printf "%.0f GB", k / 1048576 }')

printf '{"os":"%s","name":"%s","cpu":"%s","speed":"%s","ram":"%s"}\n' \
  "$(esc "$os")" "$(esc "$name")" "$(esc "$cpu")" "$(esc "$speed")" "$(esc "$ram")"
