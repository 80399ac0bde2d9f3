#!/usr/bin/python3
"""Checks the resources compiled into TolvaneVD.exe, read back from the file
with wrestool (icoutils): resource 1 of type 24 is the application manifest with
the identity, DPI and compatibility entries; resource 2 is an icon group with
the seven sizes at 32 bits per pixel, the largest stored as PNG and the others
as bitmaps with a doubled height.

Usage: check_resources.py TolvaneVD.exe
"""
import struct
import subprocess
import sys

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def extract(exe, rtype, name):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={rtype}", f"--name={name}", exe],
                          check=True, capture_output=True).stdout


def main(exe):
    listing = subprocess.run(["wrestool", "-l", exe], check=True, capture_output=True, text=True).stdout
    check("--type=24 --name=1 " in listing, "resource 1 of type 24 (manifest)")
    check("--type=14 --name=2 " in listing, "resource 2 of type 14 (icon group)")

    manifest = extract(exe, 24, 1).decode("utf-8")
    for needed in [
        'name="TOLVANE.CloudDesktop"', 'version="1.0.0.0"', 'processorArchitecture="*"', 'type="win32"',
        'name="Microsoft.Windows.Common-Controls"', 'version="6.0.0.0"', 'publicKeyToken="6595b64144ccf1df"',
        'language="*"', 'level="asInvoker"', 'uiAccess="false"',
        '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>',
        '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>',
        '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>',
    ]:
        check(needed in manifest, f"manifest holds {needed}")

    group = extract(exe, 14, 2)
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    check((reserved, kind) == (0, 1), "icon group header")
    sizes = []
    for i in range(count):
        w, h, colors, _, planes, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        check(w == h, f"entry {i} is square")
        check(bits == 32, f"entry {w} has 32 bits per pixel")
        image = extract(exe, 3, ident)
        check(len(image) == size, f"entry {w}: directory size matches the image")
        if w == 256:
            check(image[:8] == b"\x89PNG\r\n\x1a\n", "256 is stored as PNG")
            check(struct.unpack(">II", image[16:24]) == (256, 256), "the PNG is 256 x 256")
        else:
            hdr, bw, bh, _, bpp = struct.unpack_from("<IiiHH", image, 0)
            check((hdr, bw, bh, bpp) == (40, w, 2 * w, 32), f"{w} is a 32-bit DIB with doubled height")
            mask_row = ((w + 31) // 32) * 4
            check(len(image) == 40 + w * w * 4 + mask_row * w, f"{w}: colour rows plus the AND mask")
    check(sorted(sizes) == [16, 24, 32, 48, 64, 128, 256], f"sizes are the seven expected ones: {sizes}")

    for f in failures:
        print("FAIL:", f)
    print("resources:", "ok" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
