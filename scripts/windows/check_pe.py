#!/usr/bin/env python3
"""Checks Windows programs of the package: x86-64, GUI subsystem (no console window), and an
import table naming only DLLs that Windows itself provides. Prints each file's size."""
import struct
import sys

# DLLs of Windows itself (and API sets, below). Anything else would have to ship beside the
# program, and a file of that name in the Downloads folder would be loaded instead.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d3d11.dll",
    "d3d9.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll", "imm32.dll",
    "kernel32.dll", "msvcrt.dll", "netapi32.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll",
    "rpcrt4.dll", "secur32.dll", "setupapi.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "userenv.dll", "uxtheme.dll", "version.dll", "winhttp.dll", "winmm.dll", "ws2_32.dll",
    "wtsapi32.dll", "authz.dll", "mpr.dll", "shcore.dll", "d2d1.dll", "opengl32.dll",
    "d3d12.dll", "dcomp.dll", "d3dcompiler_47.dll", "usp10.dll", "winspool.drv", "iphlpapi.dll",
    "dnsapi.dll", "normaliz.dll", "propsys.dll", "cfgmgr32.dll",
}


def rva_to_offset(sections, rva):
    for vaddr, vsize, raw, rawsize in sections:
        if vaddr <= rva < vaddr + max(vsize, rawsize):
            return raw + (rva - vaddr)
    raise ValueError("RVA outside every section")


def inspect(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    machine, nsections = struct.unpack_from("<HH", data, pe + 4)
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    if magic != 0x20B:
        raise ValueError("not PE32+")
    import_rva = struct.unpack_from("<I", data, opt + 112 + 8)[0]
    sections = []
    for i in range(nsections):
        s = opt + opt_size + 40 * i
        vsize, vaddr, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((vaddr, vsize, raw, rawsize))
    dlls = []
    if import_rva:
        at = rva_to_offset(sections, import_rva)
        while True:
            name_rva = struct.unpack_from("<I", data, at + 12)[0]
            if name_rva == 0:
                break
            o = rva_to_offset(sections, name_rva)
            dlls.append(data[o:data.index(b"\0", o)].decode("ascii"))
            at += 20
    return machine, subsystem, dlls, len(data)


def main():
    ok = True
    for path in sys.argv[1:]:
        machine, subsystem, dlls, size = inspect(path)
        problems = []
        if machine != 0x8664:
            problems.append("machine 0x%x, not x86-64" % machine)
        if subsystem != 2:
            problems.append("subsystem %d, not GUI" % subsystem)
        foreign = [d for d in dlls
                   if d.lower() not in SYSTEM_DLLS and not d.lower().startswith(("api-ms-win-", "ext-ms-"))]
        if foreign:
            problems.append("imports non-system DLLs: " + ", ".join(foreign))
        kind = {2: "GUI", 3: "console"}.get(subsystem, "subsystem %d" % subsystem)
        print("%s: %d bytes (%.1f MB), %s, imports %s" % (path, size, size / 1e6, kind,
                                                          ", ".join(sorted(dlls, key=str.lower))))
        for p in problems:
            print("  PROBLEM: " + p)
            ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
