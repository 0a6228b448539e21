#!/bin/sh
# SPDX-License-Identifier: MIT
# Prepares the guest for the vm test tier in DIR (the build tree's vm/ folder):
#   DIR/vmlinuz     Debian's standard amd64 kernel, taken from its package unextracted
#                   anywhere else (nothing is installed)
#   DIR/base.cpio   an initramfs with busybox and the kernel modules the guest loads:
#                   the virtio console, the xHCI host controller and the FTDI adapter
# Downloads and extractions are cached in DIR; run it again to pick up a newer kernel.
# Needs apt-get, dpkg-deb, depmod (kmod) and busybox (busybox-static).
set -eu
dir=$1
mkdir -p "$dir/cache"
cd "$dir/cache"

# The image package that linux-image-amd64 stands for, such as linux-image-6.1.0-59-amd64.
package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$package" ] || { echo "prepare: apt-cache knows no linux-image-amd64" >&2; exit 1; }
if [ ! -d "$package" ]; then
    rm -f "$package"_*.deb
    apt-get download "$package"
    dpkg-deb -x "$package"_*.deb "$package.tmp"
    rm -f "$package"_*.deb
    mv "$package.tmp" "$package"
fi
version=$(ls "$package/lib/modules")
depmod -b "$PWD/$package" "$version"

# The guest's root: busybox, and the modules with everything they need.
root=$PWD/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"
cp "$(command -v busybox)" "$root/bin/busybox"
for module in virtio_pci virtio_console xhci_pci usbserial ftdi_sio; do
    modprobe -d "$PWD/$package" -S "$version" --show-depends "$module" |
        awk '$1 == "insmod" { print $2 }'
done | sort -u | while read -r path; do
    inside=${path#"$PWD/$package"}
    mkdir -p "$root$(dirname "$inside")"
    cp "$path" "$root$inside"
done
for list in modules.order modules.builtin modules.builtin.modinfo; do
    if [ -f "$package/lib/modules/$version/$list" ]; then
        cp "$package/lib/modules/$version/$list" "$root/lib/modules/$version/"
    fi
done
depmod -b "$root" "$version"

(cd "$root" && find . | busybox cpio -o -H newc) > "$dir/base.cpio.tmp"
mv "$dir/base.cpio.tmp" "$dir/base.cpio"
cp "$package/boot/vmlinuz-$version" "$dir/vmlinuz"
echo "prepare: $package ready in $dir"
