#!/bin/sh
# Prints whether a firewall is on as {"enabled"}.
enabled=false
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q "Status: active"; then
  enabled=true
elif command -v nft >/dev/null 2>&1 && [ -n "$(nft list ruleset 2>/dev/null)" ]; then
  enabled=true
fi
printf '{"enabled":%s}\n' "$enabled"
