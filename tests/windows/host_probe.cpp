// Test helper for the Windows program: runs the commands given as arguments in order
// (separated by ";") and prints one line per result.
//   setdword KEY NAME VALUE   HKCU\KEY NAME = VALUE (REG_DWORD)
//   deletevalue KEY NAME      removes HKCU\KEY NAME
//   spawn COMMANDLINE         starts a process; \uXXXX in COMMANDLINE is one UTF-16 unit
//   find MS                   waits for the program's window
//   wait-visible MS           waits until it is visible
//   state                     visibility, rectangles, style and title of the window
//   focus                     whether its thread's keyboard focus is on the view
//   send MSG WPARAM LPARAM    SendMessageW to the window; prints the result
//   command N                 sends the stand-in engine's command N
//   foreground                brings the window to the front
//   alt-f4                    types Alt+F4
//   wait-exit MS              waits for the spawned process; prints its exit code
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kWindowClass[] = L"BRISQUEL_VOSTRINEL_WINDOW";

HWND g_window = nullptr;
PROCESS_INFORMATION g_process{};

unsigned long long Number(const wchar_t* text) { return wcstoull(text, nullptr, 0); }

std::wstring Unescape(const wchar_t* text) {
  std::wstring out;
  for (const wchar_t* c = text; *c; ++c) {
    if (c[0] == L'\\' && c[1] == L'u' && wcslen(c) >= 6) {
      out += static_cast<wchar_t>(wcstoul(std::wstring(c + 2, 4).c_str(), nullptr, 16));
      c += 5;
    } else {
      out += *c;
    }
  }
  return out;
}

// Polls `done` every 20 ms for up to `ms`.
template <typename Done>
bool WaitFor(unsigned long long ms, Done done) {
  for (unsigned long long waited = 0;; waited += 20) {
    if (done()) return true;
    if (waited >= ms) return false;
    Sleep(20);
  }
}

HKEY OpenKey(const wchar_t* path) {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  return key;
}

void Press(std::vector<INPUT>& inputs, WORD key, bool up) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key;
  input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
  input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  inputs.push_back(input);
}

// Runs one command; false stops the run.
bool Run(const std::vector<wchar_t*>& words) {
  const std::wstring name = words[0];
  auto arg = [&](size_t i) { return i < words.size() ? words[i] : const_cast<wchar_t*>(L""); };
  if (name == L"setdword") {
    HKEY key = OpenKey(arg(1));
    DWORD value = static_cast<DWORD>(Number(arg(3)));
    LONG status = RegSetValueExW(key, arg(2), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
    printf("setdword %s\n", status == ERROR_SUCCESS ? "ok" : "failed");
  } else if (name == L"deletevalue") {
    HKEY key = OpenKey(arg(1));
    RegDeleteValueW(key, arg(2));
    RegCloseKey(key);
    printf("deletevalue done\n");
  } else if (name == L"spawn") {
    std::wstring commandLine = Unescape(arg(1));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &g_process)) {
      printf("spawn failed %lu\n", GetLastError());
      return false;
    }
    printf("spawn ok\n");
  } else if (name == L"find") {
    bool found = WaitFor(Number(arg(1)), [] { return (g_window = FindWindowW(kWindowClass, nullptr)) != nullptr; });
    printf("window %s hwnd=%p\n", found ? "found" : "missing", static_cast<void*>(g_window));
    return found;
  } else if (name == L"wait-visible") {
    bool visible = WaitFor(Number(arg(1)), [] { return IsWindowVisible(g_window) != FALSE; });
    printf("visible %d\n", visible ? 1 : 0);
  } else if (name == L"state") {
    RECT window{}, client{};
    GetWindowRect(g_window, &window);
    GetClientRect(g_window, &client);
    HWND view = GetWindow(g_window, GW_CHILD);
    RECT viewRect{};
    GetClientRect(view, &viewRect);
    wchar_t title[256] = L"";
    GetWindowTextW(g_window, title, 256);
    char utf8Title[1024] = "";
    WideCharToMultiByte(CP_UTF8, 0, title, -1, utf8Title, sizeof(utf8Title), nullptr, nullptr);
    printf("state visible=%d window=%ld,%ld,%ld,%ld client=%ldx%ld view=%ldx%ld style=0x%08lx title=%s\n",
           IsWindowVisible(g_window) ? 1 : 0, window.left, window.top, window.right - window.left,
           window.bottom - window.top, client.right, client.bottom, viewRect.right, viewRect.bottom,
           static_cast<unsigned long>(GetWindowLongW(g_window, GWL_STYLE)), utf8Title);
  } else if (name == L"focus") {
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    GetGUIThreadInfo(GetWindowThreadProcessId(g_window, nullptr), &info);
    printf("focus view=%d\n", info.hwndFocus && info.hwndFocus == GetWindow(g_window, GW_CHILD) ? 1 : 0);
  } else if (name == L"send") {
    LRESULT result = SendMessageW(g_window, static_cast<UINT>(Number(arg(1))), static_cast<WPARAM>(Number(arg(2))),
                                  static_cast<LPARAM>(Number(arg(3))));
    printf("sent result=0x%llx\n", static_cast<unsigned long long>(result));
  } else if (name == L"command") {
    SendMessageW(g_window, RegisterWindowMessageW(L"BrisquelStandinCommand"), static_cast<WPARAM>(Number(arg(1))), 0);
    printf("command done\n");
  } else if (name == L"foreground") {
    printf("foreground %d\n", SetForegroundWindow(g_window) ? 1 : 0);
  } else if (name == L"alt-f4") {
    std::vector<INPUT> inputs;
    Press(inputs, VK_MENU, false);
    Press(inputs, VK_F4, false);
    Press(inputs, VK_F4, true);
    Press(inputs, VK_MENU, true);
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    printf("alt-f4 sent=%u\n", sent);
  } else if (name == L"wait-exit") {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(g_process.hProcess, static_cast<DWORD>(Number(arg(1)))) == WAIT_OBJECT_0) {
      GetExitCodeProcess(g_process.hProcess, &code);
      printf("exit %lu\n", code);
    } else {
      printf("exit timeout\n");
      return false;
    }
  } else if (name == L"sleep") {
    Sleep(static_cast<DWORD>(Number(arg(1))));
  } else {
    printf("unknown command\n");
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  std::vector<wchar_t*> words;
  for (int i = 1; i <= argc; ++i) {
    if (i == argc || wcscmp(argv[i], L";") == 0) {
      if (!words.empty()) {
        bool ok = Run(words);
        fflush(stdout);
        if (!ok) return 1;
      }
      words.clear();
    } else {
      words.push_back(argv[i]);
    }
  }
  return 0;
}
