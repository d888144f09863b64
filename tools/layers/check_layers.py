#!/usr/bin/env python3
"""Checks that every source file includes only the folders its layer may use.

The layers, lowest first (README.md, "Map"):
  models      plain records and text rules
  platform    the seams to the system
  services    the single services and what they share
  photo       the photo's road: review, framing, capture road, batch, sheets, export
  components  widgets shared by screens
  pages       the screens
  main        start-up and the main window
cli/ and bench/ use the layers up to photo; the benchmarks that measure a
screen may include that screen. Usage: check_layers.py SOURCE_DIR
"""
import pathlib
import re
import sys

BELOW_PHOTO = {"models", "platform", "services", "photo"}
# What each folder's files may include, by the first folder of the path.
ALLOWED = {
    "src/models": {"models"},
    "src/platform": {"models", "platform"},
    "src/services": {"models", "platform", "services"},
    "src/photo": BELOW_PHOTO,
    "src/components": BELOW_PHOTO | {"components", "main/theme.h"},
    "src/pages": BELOW_PHOTO | {"components", "pages", "main/theme.h", "main/navigator.h"},
    "src/main": BELOW_PHOTO | {"components", "pages", "main"},
    "cli": BELOW_PHOTO,
    "bench": BELOW_PHOTO,
}
# Single includes outside the rule, each with its reason.
EXCEPTIONS = {
    # A picked picture is bounded before it is decoded.
    ("src/platform/image_picker.cpp", "services/picture_size.h"),
    # These benchmarks measure the capture screen itself.
    ("bench/capture_bench.cpp", "pages/desktop_capture/desktop_capture_page.h"),
    ("bench/capture_bench.cpp", "pages/desktop_capture/desktop_capture_page_state.h"),
    ("bench/frame_loop_bench.cpp", "pages/desktop_capture/cover_painter.h"),
    ("bench/frame_loop_bench.cpp", "pages/desktop_capture/desktop_capture_page.h"),
    ("bench/frame_loop_bench.cpp", "pages/desktop_capture/desktop_capture_page_state.h"),
}
# The photo's road paints sheets but shows nothing: no widgets.
WIDGET_INCLUDE = re.compile(r'#include\s*<(QtWidgets/.*|Q(Widget|Application|Dialog|Label|PushButton|'
                            r'MainWindow|Layout|HBoxLayout|VBoxLayout|MessageBox|FileDialog))>')
PROJECT_INCLUDE = re.compile(r'#include\s*"([a-z_]+)/([^"]+)"')


def allowed(layer, include):
    folder, _, rest = include.partition("/")
    rules = ALLOWED[layer]
    return folder in rules or include in rules


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    faults = []
    for layer in ALLOWED:
        for path in sorted((root / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            rel = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8")
            for number, line in enumerate(text.splitlines(), 1):
                m = PROJECT_INCLUDE.match(line.strip())
                if m:
                    include = m.group(1) + "/" + m.group(2)
                    if m.group(1) in {"models", "platform", "services", "photo", "components", "pages",
                                      "main"} and not allowed(layer, include) \
                            and (rel, include) not in EXCEPTIONS:
                        faults.append(f"{rel}:{number}: {layer} may not include {include}")
                if layer == "src/photo" and WIDGET_INCLUDE.match(line.strip()):
                    faults.append(f"{rel}:{number}: the photo's road uses no widgets: {line.strip()}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
