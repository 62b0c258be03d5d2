#!/usr/bin/env python3
"""Writes, from the WebView2 SDK's own header, one stub class per interface named: every method
of the interface and of the interfaces it derives from answers E_NOTIMPL, so a test's stand-in
object overrides only what the window code calls. Reference counting and QueryInterface are the
stand-in's own (the stub lists the interface identifiers it answers to).

    make_webview2_stubs.py WebView2.h OUTPUT.h Interface...
"""
import re
import sys

header_path, output_path, *names = sys.argv[1:]
text = open(header_path, encoding="utf-8", errors="replace").read()

# The C++ form of an interface: "    Name : public Base\n    {\n    public:\n ... \n    };"
block = re.compile(r"^    (ICoreWebView2\w*) : public (\w+)\s*\{\s*public:(.*?)^    \};", re.S | re.M)
interfaces = {}
for match in block.finditer(text):
    name, base, body = match.group(1), match.group(2), match.group(3)
    methods = []
    for method in re.finditer(r"virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\((.*?)\)\s*=\s*0;",
                              body, re.S):
        parameters = re.sub(r"/\*.*?\*/", "", method.group(2), flags=re.S)
        parameters = " ".join(parameters.split())
        methods.append((method.group(1), parameters))
    interfaces[name] = (base, methods)


def chain(name):
    """The interface and its ancestors below IUnknown, the most derived first."""
    out = []
    while name in interfaces:
        out.append(name)
        name = interfaces[name][0]
    if name != "IUnknown":
        sys.exit(f"{out[-1]} derives from {name}, which the header does not define")
    return out


lines = [
    "#pragma once",
    "// Made at build time from the WebView2 SDK's header by make_webview2_stubs.py.",
    '#include "shell/webview2/webview2_sdk.h"',
    "",
    "#pragma GCC diagnostic push",
    '#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"',
    '#pragma GCC diagnostic ignored "-Wunused-parameter"',
    "namespace dv::webview2::testing {",
]
for name in names:
    if name not in interfaces:
        sys.exit(f"the header has no interface {name}")
    family = chain(name)
    lines.append(f"class Stub{name} : public {name} {{")
    lines.append(" public:")
    lines.append("  static bool answers_to(REFIID iid) {")
    lines.append("    return " + " || ".join(f"IsEqualIID(iid, IID_{n})" for n in family) + ";")
    lines.append("  }")
    seen = set()
    for member in family:
        for method, parameters in interfaces[member][1]:
            if method in seen:
                continue
            seen.add(method)
            lines.append(f"  HRESULT STDMETHODCALLTYPE {method}({parameters}) override {{ return E_NOTIMPL; }}")
    lines.append("};")
lines += ["}  // namespace dv::webview2::testing", "#pragma GCC diagnostic pop", ""]
open(output_path, "w", encoding="utf-8").write("\n".join(lines))
