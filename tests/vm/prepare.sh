#!/bin/sh
# SPDX-License-Identifier: MIT
# Prepares the guest of one architecture (Debian's name: amd64 or arm64) for the vm test
# tier in DIR/ARCH (DIR is the build tree's vm/ folder):
#   vmlinuz     Debian's standard kernel for ARCH, taken from its package unextracted
#               anywhere else (nothing is installed)
#   base.cpio   an initramfs with busybox and the kernel modules the guest loads: the
#               virtio console, the xHCI host controller and the FTDI adapter
# Downloads and extractions are cached in DIR/ARCH; run it again to pick up a newer
# kernel. Needs apt-get, dpkg-deb, depmod (kmod) and busybox (busybox-static). A foreign
# ARCH needs its packages listed: dpkg --add-architecture arm64 && apt-get update.
#
#   prepare.sh DIR ARCH
set -eu
dir=$1/$2
arch=$2
mkdir -p "$dir/cache"
cd "$dir/cache"
qualifier=""
[ "$arch" = "$(dpkg --print-architecture)" ] || qualifier=":$arch"

# fetch PACKAGE: the package for ARCH, unpacked into the folder PACKAGE (once).
fetch() {
    if [ ! -d "$1" ]; then
        rm -rf "$1".tmp ./*.deb
        apt-get download "$1$qualifier"
        dpkg-deb -x "$1"_*.deb "$1.tmp"
        rm -f "$1"_*.deb
        mv "$1.tmp" "$1"
    fi
}

# The image package that linux-image-ARCH stands for, such as linux-image-6.1.0-59-arm64.
package=$(apt-cache depends "linux-image-$arch$qualifier" 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { sub(/:.*/, "", $2); print $2; exit }')
if [ -z "$package" ]; then
    echo "prepare: apt-cache knows no linux-image-$arch$qualifier" >&2
    [ -z "$qualifier" ] || echo "prepare: dpkg --add-architecture $arch && apt-get update" >&2
    exit 1
fi
fetch "$package"
version=$(ls "$package/lib/modules")
depmod -b "$PWD/$package" "$version"

# The guest's busybox: the host's own, or the foreign architecture's static build.
if [ -z "$qualifier" ]; then
    busybox=$(command -v busybox)
else
    fetch busybox-static
    busybox=$PWD/busybox-static/bin/busybox
fi

# The guest's root: busybox, and the modules with everything they need.
root=$PWD/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"
cp "$busybox" "$root/bin/busybox"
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
