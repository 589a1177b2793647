#!/bin/sh
# Stand-in for the USB registry tool. It insists on the real tool's arguments
# and then acts as REGISTRY_FAKE_MODE says:
#   names  a registry naming the device at location 0x14130000 (bus 20,
#          ports 1.3, 18d1:2d01) "Acme" "Phone X"
#   slow   the same, but only after 3 seconds
#   flood  the same text padded to 4194305 bytes
#   exact  the same text padded to 4194304 bytes
#   fail   the same text, then exit status 1
[ "$*" = "-p IOUSB -a -l" ] || exit 64

registry() {
  cat <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<array>
  <dict>
    <key>IORegistryEntryName</key><string>Root</string>
    <key>IORegistryEntryChildren</key>
    <array>
      <dict>
        <key>locationID</key><integer>336789504</integer>
        <key>idVendor</key><integer>6353</integer>
        <key>idProduct</key><integer>11521</integer>
        <key>USB Vendor Name</key><string>Acme</string>
        <key>USB Product Name</key><string>Phone X</string>
      </dict>
    </array>
  </dict>
</array>
</plist>
PLIST
}

padded() {
  text=$(registry)
  size=$(printf '%s' "$text" | wc -c)
  printf '%s' "$text"
  head -c $(($1 - size)) /dev/zero | tr '\0' ' '
}

case "$REGISTRY_FAKE_MODE" in
  names) registry ;;
  slow) sleep 3; registry ;;
  flood) padded 4194305 ;;
  exact) padded 4194304 ;;
  fail) registry; exit 1 ;;
  *) exit 65 ;;
esac
