#!/bin/sh
# Prints the network adapters (loopback left out) as a list of
# {"adapter_name","adapter_status","ip_address","subnet_mask"}; the status
# is "active" for an adapter that is up.
esc() { printf "%s" "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr -d '\000-\037'; }
mask() { # prefix length -> dotted mask
  p=$1 out="" i=0
  while [ $i -lt 4 ]; do
    if [ "$p" -ge 8 ]; then o=255; p=$((p - 8)); else o=$((256 - (1 << (8 - p)))); p=0; fi
    [ "$o" -eq 256 ] && o=0
    out="$out${out:+.}$o"
    i=$((i + 1))
  done
  printf '%s' "$out"
}
first=1
printf '['
for dev in /sys/class/net/*; do
  [ -e "$dev" ] || continue
  name=$(basename "$dev")
  [ "$name" = lo ] && continue
  state=$(cat "$dev/operstate" 2>/dev/null || echo unknown)
  status=inactive
  [ "$state" = up ] && status=active
  ip="" netmask=""
  if command -v ip >/dev/null 2>&1; then
    cidr=$(ip -4 -o addr show dev "$name" 2>/dev/null | awk '{ print $4; exit }')
    if [ -n "$cidr" ]; then
      ip=${cidr%/*}
      netmask=$(mask "${cidr#*/}")
    fi
  fi
  [ $first -eq 1 ] || printf ','
  first=0
  printf '{"adapter_name":"%s","adapter_status":"%s","ip_address":"%s","subnet_mask":"%s"}' \
    "$(esc "$name")" "$status" "$ip" "$netmask"
done
printf ']\n'
