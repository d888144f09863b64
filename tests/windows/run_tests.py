#!/usr/bin/python3
"""Tests of the Windows program (Vostrinel.exe) with a stand-in engine under Wine.

Steps (one ctest test each):
  build       cross-compiles tests/windows with mingw-w64 into BUILD
  resources   reads the icon, manifest, version and imports back from the exe
  wineprefix  creates a new Wine prefix for this run (BUILD/wineprefix)
  startup     window placement at 96/120/144 DPI, arguments, theme at start, shown
              only after the first frame, refused engine or view, missing app.dll, a
              missing library of app.dll (the Visual C++ run-time) named
  messages    the engine's first chance, WM_FONTCHANGE, WM_ACTIVATE, WM_DPICHANGED,
              the theme switched at run time, Alt+F4

Exit status 77 (skipped) when mingw-w64, Wine, Xvfb or python3-pefile is missing.
Usage: run_tests.py STEP SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SKIPPED = 77

# Release texts given to the version resource; non-ASCII on purpose.
VERSION_TEXTS = {
    "CompanyName": "Brisquel 测试公司",
    "FileDescription": "Brisquel 证件照工作站",
    "ProductName": "Brisquel",
    "LegalCopyright": "© 2026 Brisquel \"test\"",
}
CACHE_NAMES = {
    "CompanyName": "BRISQUEL_COMPANY_NAME",
    "FileDescription": "BRISQUEL_FILE_DESCRIPTION",
    "ProductName": "BRISQUEL_PRODUCT_NAME",
    "LegalCopyright": "BRISQUEL_LEGAL_COPYRIGHT",
}

WINDOW_CLASS = "BRISQUEL_VOSTRINEL_WINDOW"
THEME_KEY = r"Software\Microsoft\Windows\CurrentVersion\Themes\Personalize"
DESKTOP_KEY = r"Control Panel\Desktop"
PLUGINS = ["FileSelectorPlugin", "TextToSpeechPlugin", "PermissionsPlugin", "ScreenPlugin", "SharePlugin",
           "UrlLauncherPlugin", "WindowManagerPlugin"]
WM_ACTIVATE, WM_CLOSE, WM_FONTCHANGE, WM_DWMCOLORIZATIONCOLORCHANGED = 0x0006, 0x0010, 0x001D, 0x0320
CLAIM_RESULT = "0x5a17"
WAIT_MS = "15000"


class Checks:
    """Collects named sub-results and prints each one."""

    def __init__(self):
        self.failed = 0

    def check(self, name, ok, detail=""):
        print(("ok    " if ok else "FAIL  ") + name + ("" if ok else ": " + detail), flush=True)
        if not ok:
            self.failed += 1

    def equal(self, name, got, want):
        self.check(name, got == want, f"got {got!r}, want {want!r}")

    def status(self):
        print(f"{self.failed} check(s) failed" if self.failed else "all checks passed", flush=True)
        return 1 if self.failed else 0


def missing_tools(*tools):
    return [t for t in tools if shutil.which(t) is None]


def skip_unless(*tools):
    missing = missing_tools(*tools)
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        sys.exit(SKIPPED)


MINGW = ("x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-windres", "cmake", "ninja")
WINE = ("wine", "wineserver", "wineboot", "Xvfb")


def windows_path(path):
    """The Wine path of a Unix path (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- build and resources

def build(source, out):
    skip_unless(*MINGW)
    if not os.path.exists(os.path.join(out, "build.ninja")):
        cmd = ["cmake", "-S", os.path.join(source, "tests", "windows"), "-B", out, "-G", "Ninja",
               "-DCMAKE_BUILD_TYPE=Release",
               "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake", "mingw-w64-x86_64.cmake")]
        cmd += [f"-D{CACHE_NAMES[k]}={v}" for k, v in VERSION_TEXTS.items()]
        subprocess.run(cmd, check=True)
    subprocess.run(["cmake", "--build", out], check=True)
    return 0


def resources(out):
    skip_unless(*MINGW)
    try:
        import pefile
    except ImportError:
        print("skipped: python3-pefile is not installed")
        return SKIPPED
    c = Checks()
    pe = pefile.PE(os.path.join(out, "dist", "Vostrinel.exe"))
    c.equal("GUI subsystem", pe.OPTIONAL_HEADER.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])
    c.equal("64-bit", pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"])

    imports = sorted(e.dll.decode().lower() for e in pe.DIRECTORY_ENTRY_IMPORT)
    system = {"kernel32.dll", "user32.dll", "advapi32.dll", "ole32.dll", "shell32.dll", "dwmapi.dll", "msvcrt.dll"}
    c.check("only system libraries imported (no app.dll, no mingw runtime)", set(imports) <= system, str(imports))
    c.check("DwmSetWindowAttribute imported from dwmapi.dll", any(
        e.dll.decode().lower() == "dwmapi.dll" and any(i.name == b"DwmSetWindowAttribute" for i in e.imports)
        for e in pe.DIRECTORY_ENTRY_IMPORT), str(imports))

    def entries(type_id):
        for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if t.id == type_id:
                for e in t.directory.entries:
                    yield e.id, pe.get_data(e.directory.entries[0].data.struct.OffsetToData,
                                            e.directory.entries[0].data.struct.Size)

    rt = pefile.RESOURCE_TYPE
    icons = dict(entries(rt["RT_ICON"]))
    groups = dict(entries(rt["RT_GROUP_ICON"]))
    c.equal("icon groups", sorted(groups), [101])
    group = groups.get(101, b"\0" * 6)
    count = int.from_bytes(group[4:6], "little")
    sizes = []
    for i in range(count):
        entry = group[6 + 14 * i: 20 + 14 * i]
        width, icon_id = entry[0] or 256, int.from_bytes(entry[12:14], "little")
        image = icons.get(icon_id, b"")
        if image.startswith(b"\x89PNG"):
            actual = int.from_bytes(image[16:20], "big")
        else:
            actual = int.from_bytes(image[4:8], "little") if len(image) >= 8 else -1
        c.equal(f"icon image {icon_id} is {width} px", actual, width)
        sizes.append(width)
    c.equal("icon group 101 sizes", sorted(sizes), [16, 24, 32, 48, 64, 128, 256])

    manifests = dict(entries(rt["RT_MANIFEST"]))
    c.equal("manifest resource ids", sorted(manifests), [1])
    root = ET.fromstring(manifests.get(1, b"<none/>"))
    level = [e.get("level") for e in root.iter("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")]
    c.equal("manifest execution level", level, ["asInvoker"])
    dpi = [e.text for e in root.iter("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")]
    c.equal("manifest DPI awareness", dpi, ["PerMonitorV2"])
    oses = [e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")]
    c.equal("manifest supported OS", oses, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])

    fixed = pe.VS_FIXEDFILEINFO[0]
    version = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    c.equal("file version", version(fixed.FileVersionMS, fixed.FileVersionLS), (1, 37, 0, 31))
    c.equal("product version", version(fixed.ProductVersionMS, fixed.ProductVersionLS), (1, 37, 0, 31))
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    want = dict(VERSION_TEXTS, FileVersion="1.37.0+31", ProductVersion="1.37.0+31", InternalName="Vostrinel",
                OriginalFilename="Vostrinel.exe")
    for key in sorted(want):
        c.equal(f"version text {key}", strings.get(key), want[key])
    return c.status()


# ---------------------------------------------------------------- Wine

def wine_env(out, display=None):
    env = dict(os.environ, WINEPREFIX=os.path.join(out, "wineprefix"), WINEDEBUG="-all", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=;dwmapi=n,b")
    for name in ("BRISQUEL_STANDIN_LOG", "BRISQUEL_STANDIN_REFUSE", "BRISQUEL_STANDIN_CLAIM",
                 "BRISQUEL_STANDIN_FRAME"):
        env.pop(name, None)
    if display:
        env["DISPLAY"] = display
    else:
        env.pop("DISPLAY", None)
    return env


def stop_wine(env):
    """Waits for the prefix's wineserver to end; ends its processes if they hang."""
    try:
        subprocess.run(["wineserver", "-w"], env=env, timeout=30)
    except subprocess.TimeoutExpired:
        subprocess.run(["wineserver", "-k"], env=env, timeout=30)


def wineprefix(out):
    skip_unless(*WINE)
    env = wine_env(out)
    if os.path.isdir(env["WINEPREFIX"]):
        # Whatever an interrupted run left running in the old prefix ends with it.
        subprocess.run(["wineserver", "-k"], env=env, timeout=30)
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
    os.makedirs(out, exist_ok=True)
    subprocess.run(["wineboot", "-i"], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # No window manager runs in the tests' X server: unmanaged windows hide at once.
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/t", "REG_SZ",
                    "/d", "N", "/f"], env=env, check=True, stdout=subprocess.DEVNULL)
    stop_wine(env)
    return 0


class Session:
    """An X server of its own for one step, and runs of the probe and the program."""

    def __init__(self, out):
        self.out = out
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "2560x1600x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.display = ":" + pipe.readline().strip()
        self.logs = os.path.join(out, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.exe = os.path.join(out, "dist", "Vostrinel.exe")
        self.probe_exe = os.path.join(out, "bin", "host_probe.exe")
        # One wineserver with Wine's own processes for the whole step, started apart from the
        # runs below: it would otherwise start (and end, seconds later) with each of them.
        env = wine_env(out, self.display)
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        subprocess.run(["wine", self.probe_exe, "sleep", "0"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=90)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=wine_env(self.out, self.display), timeout=30)
        self.xvfb.terminate()
        self.xvfb.wait()

    def env(self, log, **switches):
        env = wine_env(self.out, self.display)
        env["BRISQUEL_STANDIN_LOG"] = windows_path(log)
        env.update({"BRISQUEL_STANDIN_" + k.upper(): v for k, v in switches.items()})
        return env

    def new_log(self, name):
        log = os.path.join(self.logs, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        return log

    def probe(self, name, commands, **switches):
        """Runs the probe with `commands` (lists of words); returns (probe output lines, log lines)."""
        log = self.new_log(name)
        args = []
        for command in commands:
            args += [*command, ";"]
        env = self.env(log, **switches)
        try:
            result = subprocess.run(["wine", self.probe_exe, *args], env=env, capture_output=True, text=True,
                                    timeout=90)
            output = result.stdout.splitlines()
        except subprocess.TimeoutExpired as e:
            output = (e.stdout or b"").decode(errors="replace").splitlines() + ["probe timeout"]
        if not output or not output[-1].startswith("exit "):
            # The program did not end: end what runs in the prefix before the next run.
            subprocess.run(["wineserver", "-k"], env=env, timeout=30)
        return output, read_lines(log)

    def run_program(self, name, exe=None, **switches):
        """Runs the program alone; returns (exit code, stderr text, log lines)."""
        log = self.new_log(name)
        result = subprocess.run(["wine", exe or self.exe], env=self.env(log, **switches), capture_output=True,
                                text=True, timeout=90)
        return result.returncode, result.stderr, read_lines(log)


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def spawn_line(exe, arguments=""):
    return ["spawn", f'"{windows_path(exe)}" {arguments}'.strip()]


def theme_command(value):
    if value is None:
        return ["deletevalue", THEME_KEY, "AppsUseLightTheme"]
    return ["setdword", THEME_KEY, "AppsUseLightTheme", str(value)]


def dpi_command(dpi):
    return ["setdword", DESKTOP_KEY, "LogPixels", str(dpi)]


def field(lines, prefix, key):
    """Value of `key=` in the first line starting with `prefix`."""
    for line in lines:
        if line.startswith(prefix):
            m = re.search(r"\b" + key + r"=(\S*)", line)
            if m:
                return m.group(1)
    return None


def index_of(lines, text, start=0):
    for i in range(start, len(lines)):
        if lines[i].startswith(text):
            return i
    return -1


def dwm_values(log):
    return [(field([l], "dwm", "attr"), field([l], "dwm", "value")) for l in log if l.startswith("dwm ")]


def check_shown_after_first_frame(c, name, log):
    frame = index_of(log, "frame visible=0")
    shown_main = [i for i, l in enumerate(log) if l.startswith("shown ") and l.endswith("class=" + WINDOW_CLASS)]
    after = index_of(log, "after-frame visible=1")
    c.check(f"{name}: hidden until the first frame, shown by its callback",
            frame >= 0 and len(shown_main) == 1 and frame < shown_main[0] < after, "\n".join(log))


# Arguments as \uXXXX escapes (the probe makes them UTF-16 units) and the UTF-8 the engine must get.
ARGUMENTS = [
    ("\\u4e2d\\u6587\\u59d3\\u540d", "中文姓名".encode().hex()),
    ("\\ud83d\\ude00", "😀".encode().hex()),
    ("", "-"),
    ("\\ud800", "-"),                  # a lone surrogate cannot be converted: empty
    ("a\\u00e9b", "aéb".encode().hex()),
    ("\\udc00tail", "-"),              # a lone low surrogate too
]


def startup(out):
    skip_unless(*WINE)
    c = Checks()
    s = Session(out)
    try:
        # Placement at three DPIs (cut towards zero), with the theme value at start.
        placements = [
            # dpi, theme value, window x,y,w,h, DwmSetWindowAttribute value (None: not called)
            (96, None, "10,10,1280,720", None),
            (120, 0, "12,12,1600,900", "1"),
            (144, 1, "15,15,1920,1080", "0"),
        ]
        for dpi, theme, rect, dark in placements:
            name = f"{dpi} dpi"
            arguments = " ".join(f'"{a}"' for a, _ in ARGUMENTS) if dpi == 96 else ""
            output, log = s.probe(f"startup-{dpi}", [
                dpi_command(dpi), theme_command(theme), spawn_line(s.exe, arguments), ["find", WAIT_MS],
                ["wait-visible", WAIT_MS], ["state"], ["focus"], ["send", str(WM_CLOSE), "0", "0"],
                ["wait-exit", WAIT_MS]])
            c.equal(f"{name}: window at", field(output, "state", "window"), rect)
            client = field(output, "state", "client")
            c.equal(f"{name}: view created with the client size",
                    f"{field(log, 'controller', 'width')}x{field(log, 'controller', 'height')}", client)
            c.equal(f"{name}: view fills the client area", field(output, "state", "view"), client)
            c.equal(f"{name}: focus on the view", field(output, "focus", "view"), "1")
            c.equal(f"{name}: engine asked for the monitor's DPI", [l for l in log if l.startswith("dpi ")],
                    [f"dpi {dpi}"])
            c.equal(f"{name}: theme {theme} sets dark mode", dwm_values(log), [] if dark is None else [("20", dark)])
            hwnd = field(output, "window", "hwnd")
            c.check(f"{name}: theme set on the main window", all(field([l], "dwm", "hwnd") == hwnd
                                                                 for l in log if l.startswith("dwm")), str(log))
            check_shown_after_first_frame(c, name, log)
            c.equal(f"{name}: WM_CLOSE ends with", output[-1] if output else None, "exit 0")
            c.check(f"{name}: view controller and engine released at the end",
                    log[-2:] == ["controller destroyed", "engine destroyed"], str(log[-2:]))
            if dpi == 96:
                c.equal("window title", field(output, "state", "title"), "Vostrinel")
                style = int(field(output, "state", "style") or "0", 16)
                c.check("overlapped window style", style & 0x00CF0000 == 0x00CF0000, hex(style))
                c.equal("window class: its name, redraw on size changes, the program icon",
                        [field(log, "root", k) for k in ("class", "classstyle", "icon")], [WINDOW_CLASS, "0x3", "1"])
                dist = windows_path(os.path.join(out, "dist"))
                c.equal("no console created without a parent console or a debugger",
                        [l for l in log if l.startswith(("console ", "resync"))], ["console window=0"])
                c.equal("engine project paths", [field(log, "project", k) for k in ("assets", "icu", "app", "entry")],
                        [dist + r"\data\assets", dist + r"\data\icudtl.dat", dist + r"\data\app.dll", "(default)"])
                c.equal("arguments in UTF-8, without the program path",
                        [l.split(" ", 2)[2] for l in log if l.startswith("arg ")], [h for _, h in ARGUMENTS])
                c.equal("plugins registered in order",
                        [l for l in log if l.startswith(("registrar ", "register "))],
                        [f"{k} {p}" for p in PLUGINS for k in ("registrar", "register")])
                order = [index_of(log, t) for t in ("engine created", "controller ", "registrar ", "view focus",
                                                     "frame callback set", "redraw", "frame visible")]
                c.check("start-up order: engine, view, plugins, child content, frame callback, redraw",
                        -1 not in order and order == sorted(order), str(order))

        # The first frame held back: the window exists but stays hidden until it is drawn.
        output, log = s.probe("startup-held-frame", [
            dpi_command(96), theme_command(None), spawn_line(s.exe), ["find", WAIT_MS], ["sleep", "500"], ["state"],
            ["command", "1"], ["state"], ["send", str(WM_CLOSE), "0", "0"], ["wait-exit", WAIT_MS]],
            frame="hold")
        states = [field([l], "state", "visible") for l in output if l.startswith("state")]
        c.equal("held first frame: hidden before, visible after", states, ["0", "1"])
        check_shown_after_first_frame(c, "held first frame", log)

        # Refusals end with exit code 1 and show nothing.
        refusals = [
            # switch, text on stderr
            ("api", "does not provide the engine interface version 1"),
            ("engine", "Stand-in engine refused to start."),
            ("controller", "Failed to create view controller."),
            ("view", ""),
        ]
        for refuse, message in refusals:
            code, stderr, log = s.run_program(f"refuse-{refuse}", refuse=refuse)
            c.equal(f"refused {refuse}: exit code", code, 1)
            c.check(f"refused {refuse}: reason on stderr", message in stderr, stderr)
            c.check(f"refused {refuse}: nothing shown", not any(l.endswith("class=" + WINDOW_CLASS) for l in log),
                    str(log))
            c.equal(f"refused {refuse}: engines released", sum(l == "engine destroyed" for l in log),
                    sum(l == "engine created" for l in log))
        with tempfile.TemporaryDirectory(dir=out) as alone:
            exe = shutil.copy(s.exe, alone)
            code, stderr, _ = s.run_program("missing-library", exe=exe)
            c.equal("missing data\\app.dll: exit code", code, 1)
            c.check("missing data\\app.dll: reason on stderr",
                    "Cannot load " + windows_path(alone) + r"\data\app.dll" in stderr, stderr)
        # A library app.dll needs is missing: the Visual C++ run-time's MSVCP140.dll, with
        # Wine's own copy disabled.
        with tempfile.TemporaryDirectory(dir=out) as alone:
            exe = shutil.copy(s.exe, alone)
            shutil.copytree(os.path.join(out, "needs_vcruntime", "data"), os.path.join(alone, "data"))
            env = wine_env(out, s.display)
            env["WINEDLLOVERRIDES"] += ";msvcp140=d"
            result = subprocess.run(["wine", exe], env=env, capture_output=True, text=True, timeout=90)
            c.equal("missing MSVCP140.dll: exit code", result.returncode, 1)
            c.check("missing MSVCP140.dll: named with its importer",
                    "缺少 MSVCP140.dll（app.dll 需要它" in result.stderr, result.stderr)
            c.check("missing MSVCP140.dll: the run-time and where it comes from",
                    "Microsoft Visual C++ 2015-2022 运行库（x64）" in result.stderr
                    and "https://aka.ms/vs/17/release/vc_redist.x64.exe" in result.stderr, result.stderr)
            c.check("missing MSVCP140.dll: the system's reason after it",
                    "Cannot load " + windows_path(alone) + r"\data\app.dll" in result.stderr, result.stderr)
    finally:
        s.close()
    return c.status()


def messages(out):
    skip_unless(*WINE)
    c = Checks()
    s = Session(out)
    try:
        theme_switch = [theme_command(0), ["send", str(WM_DWMCOLORIZATIONCOLORCHANGED), "0", "0"],
                        theme_command(1), ["send", str(WM_DWMCOLORIZATIONCOLORCHANGED), "0", "0"]]
        output, log = s.probe("messages", [
            dpi_command(96), theme_command(None), spawn_line(s.exe), ["find", WAIT_MS], ["wait-visible", WAIT_MS],
            ["send", str(WM_FONTCHANGE), "0", "0"],
            *theme_switch,
            ["command", "3"], ["focus"], ["send", str(WM_ACTIVATE), "1", "0"], ["focus"],
            ["command", "2"], ["state"],
            ["foreground"], ["alt-f4"], ["wait-exit", WAIT_MS]])
        offered = index_of(log, f"offer msg=0x{WM_FONTCHANGE:04x}")
        c.check("WM_FONTCHANGE offered to the engine, then fonts reloaded",
                offered >= 0 and index_of(log, "fonts reloaded", offered) == offered + 1, "\n".join(log))
        c.equal("theme switched at run time (dark, then light)", dwm_values(log), [("20", "1"), ("20", "0")])
        c.equal("WM_ACTIVATE gives the focus back to the view",
                [field([l], "focus", "view") for l in output if l.startswith("focus")], ["0", "1"])
        client = field(output, "state", "client")
        c.equal("WM_DPICHANGED moves the window to the suggested rectangle",
                field(output, "state", "window"), "120,80,1000,700")
        c.equal("WM_SIZE resizes the view to the new client area", field(output, "state", "view"), client)
        syscommand = index_of(log, "offer msg=0x0112")
        c.check("Alt+F4 reaches the window as WM_SYSCOMMAND, then WM_CLOSE",
                syscommand >= 0 and index_of(log, "offer msg=0x0010", syscommand) > syscommand, "\n".join(log))
        c.equal("Alt+F4 ends with", output[-1] if output else None, "exit 0")

        # Messages the engine handles are not handled again by the window.
        output, log = s.probe("messages-claimed", [
            dpi_command(96), theme_command(None), spawn_line(s.exe), ["find", WAIT_MS], ["wait-visible", WAIT_MS],
            ["send", str(WM_FONTCHANGE), "0", "0"], *theme_switch,
            ["command", "3"], ["send", str(WM_ACTIVATE), "1", "0"], ["focus"],
            ["send", str(WM_CLOSE), "0", "0"], ["wait-exit", WAIT_MS]],
            claim=",".join(f"{m:x}" for m in (WM_FONTCHANGE, WM_ACTIVATE, WM_DWMCOLORIZATIONCOLORCHANGED)))
        c.equal("claimed messages answer with the engine's result",
                [field([l], "sent", "result") for l in output if l.startswith("sent")][:4], [CLAIM_RESULT] * 4)
        c.check("claimed WM_FONTCHANGE: no font reload", "fonts reloaded" not in log, str(log))
        c.equal("claimed WM_DWMCOLORIZATIONCOLORCHANGED: theme not applied", dwm_values(log), [])
        c.equal("claimed WM_ACTIVATE: focus left alone", field(output, "focus", "view"), "0")
        c.equal("unclaimed WM_CLOSE still ends with", output[-1] if output else None, "exit 0")
    finally:
        s.close()
    return c.status()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    step, source, out = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    steps = {
        "build": lambda: build(source, out),
        "resources": lambda: resources(out),
        "wineprefix": lambda: wineprefix(out),
        "startup": lambda: startup(out),
        "messages": lambda: messages(out),
    }
    if step not in steps:
        sys.exit(__doc__)
    sys.exit(steps[step]())


if __name__ == "__main__":
    main()
