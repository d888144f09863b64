/*
 * Hosts the engine's view inside the native window and ties the engine's life to it. Creating the
 * window builds an engine from the stored project paths, registers the plugins and asks for the
 * window to be shown at the first frame. From then on window messages go to the view controller
 * first, and to the base class when it declines them. Closing the window or destroying the object
 * releases the controller, whichever comes first.
 */
#include "engine_window.h"

#include <utility>

namespace vostrinel {
namespace {

// The platform facilities, in the order they are registered.
constexpr const char* kPlugins[] = {
    BRISQUEL_PLUGIN_FILE_SELECTOR, BRISQUEL_PLUGIN_TEXT_TO_SPEECH, BRISQUEL_PLUGIN_PERMISSIONS,
    BRISQUEL_PLUGIN_SCREEN,        BRISQUEL_PLUGIN_SHARE,          BRISQUEL_PLUGIN_URL_LAUNCHER,
    BRISQUEL_PLUGIN_WINDOW_MANAGER,
};

}  // namespace

EngineWindow::EngineWindow(const BrisquelEngineApi& api, EngineProject project)
    : Win32Window(api.get_dpi_for_monitor), api_(api), project_(std::move(project)) {}

// Released here because the base destructor can no longer reach this class's OnDestroy: virtual
// calls made there stop at Win32Window.
EngineWindow::~EngineWindow() { ReleaseViewController(); }

bool EngineWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;

  std::vector<const char*> argv;
  // These pointers borrow from project_.arguments, so the strings must not change while the engine
  // reads them.
  for (const std::string& argument : project_.arguments) argv.push_back(argument.c_str());
  BrisquelEngineProject project{};
  project.struct_size = sizeof(project);
  project.assets_path = project_.assets.c_str();
  project.icu_data_path = project_.icuData.c_str();
  project.app_path = project_.app.c_str();
  project.entrypoint = nullptr;
  project.entrypoint_argc = static_cast<int>(argv.size());
  project.entrypoint_argv = argv.empty() ? nullptr : argv.data();
  BrisquelEngineRef engine = api_.create_engine(&project);
  if (!engine) return false;

  const RECT frame = GetClientArea();
  view_controller_ = api_.create_view_controller(frame.right - frame.left, frame.bottom - frame.top, engine);
  if (!view_controller_) return false;
  engine = api_.view_controller_get_engine(view_controller_);
  HWND view = api_.view_controller_get_view(view_controller_);
  if (!engine || !view) return false;

  for (const char* name : kPlugins) {
    BrisquelPluginRegister registerPlugin = api_.plugin_register_function(name);
    // A name without a register function is skipped, and the rest still register.
    if (registerPlugin) registerPlugin(api_.engine_get_plugin_registrar(engine, name));
  }
  SetChildContent(view);

  // Shown once the engine has drawn its first frame, so the window never appears empty.
  api_.engine_set_next_frame_callback(engine, &EngineWindow::ShowOnFirstFrame, this);
  api_.view_controller_force_redraw(view_controller_);
  return true;
}

void EngineWindow::ShowOnFirstFrame(void* window) {
  ShowWindow(static_cast<EngineWindow*>(window)->GetHandle(), SW_SHOWNORMAL);
}

void EngineWindow::OnDestroy() {
  ReleaseViewController();
  Win32Window::OnDestroy();
}

void EngineWindow::ReleaseViewController() {
  if (view_controller_) {
    // The member is cleared first, so messages sent while the controller is being destroyed find
    // null in MessageHandler, and a second call does nothing.
    BrisquelViewControllerRef controller = view_controller_;
    view_controller_ = nullptr;
    api_.destroy_view_controller(controller);
  }
}

LRESULT EngineWindow::MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
  if (view_controller_) {
    LRESULT result = 0;
    if (api_.view_controller_handle_message(view_controller_, hwnd, message, wparam, lparam, &result)) {
      return result;
    }
  }
  if (message == WM_FONTCHANGE && view_controller_) {
    api_.engine_reload_system_fonts(api_.view_controller_get_engine(view_controller_));
  }
  return Win32Window::MessageHandler(hwnd, message, wparam, lparam);
}

}  // namespace vostrinel
