// The main window: hosts the engine's view as its only child content.
#pragma once

#include "engine/brisquel_engine.h"
#include "win32_window.h"

#include <string>
#include <vector>

namespace vostrinel {

// What the engine gets: the data folder's paths and the entry point arguments.
struct EngineProject {
  std::wstring assets;
  std::wstring icuData;
  std::wstring app;
  std::vector<std::string> arguments;  // UTF-8, without the program path
};

class EngineWindow : public Win32Window {
 public:
  EngineWindow(const BrisquelEngineApi& api, EngineProject project);
  ~EngineWindow() override;

 protected:
  bool OnCreate() override;
  void OnDestroy() override;
  LRESULT MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) noexcept override;

 private:
  void ReleaseViewController();
  static void ShowOnFirstFrame(void* window);

  const BrisquelEngineApi& api_;
  EngineProject project_;
  BrisquelViewControllerRef view_controller_ = nullptr;
};

}  // namespace vostrinel
