/* The engine interface between the Windows program (Vostrinel.exe) and the
 * library that draws the station (data\app.dll).
 *
 * The program loads the library at start-up and asks it for its table of
 * operations through the one exported function `BrisquelEngineGetApi`. Every
 * operation is called on the program's main thread, which runs the Windows
 * message loop; the library draws and handles input from within that loop
 * (it runs no loop of its own).
 *
 * Ownership: a view controller owns the engine it was created for (the engine
 * passed to create_view_controller is no longer the caller's). Destroying the
 * controller destroys its engine and its view window. An engine that never
 * got a controller is destroyed with destroy_engine.
 *
 * Plain C, so the program and the library need not share a compiler or a
 * C++ runtime. */
#ifndef BRISQUEL_ENGINE_H
#define BRISQUEL_ENGINE_H

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRISQUEL_ENGINE_API_VERSION 1u

/* Name of the exported function that hands out the table. */
#define BRISQUEL_ENGINE_GET_API "BrisquelEngineGetApi"

typedef struct BrisquelEngine_* BrisquelEngineRef;
typedef struct BrisquelViewController_* BrisquelViewControllerRef;
typedef struct BrisquelPluginRegistrar_* BrisquelPluginRegistrarRef;

/* What the program hands the engine: absolute paths formed from the data
 * folder beside the executable, and the command-line arguments (UTF-8,
 * without the program path). */
typedef struct {
  uint32_t struct_size; /* sizeof(BrisquelEngineProject) */
  const wchar_t* assets_path;    /* data\assets (the model files under models\) */
  const wchar_t* icu_data_path;  /* data\icudtl.dat (unused by an engine with its own ICU) */
  const wchar_t* app_path;       /* data\app.dll */
  const char* entrypoint;        /* NULL: the application's default entry */
  int entrypoint_argc;
  const char* const* entrypoint_argv;
} BrisquelEngineProject;

/* Called once, after the engine has drawn its next frame. */
typedef void (*BrisquelFrameCallback)(void* user_data);

/* The registration function of one platform facility ("plugin"). */
typedef void (*BrisquelPluginRegister)(BrisquelPluginRegistrarRef registrar);

typedef struct {
  uint32_t struct_size; /* sizeof(BrisquelEngineApi) of the library */

  /* NULL when the engine cannot start (the reason goes to stderr). */
  BrisquelEngineRef (*create_engine)(const BrisquelEngineProject* project);
  void (*destroy_engine)(BrisquelEngineRef engine);

  /* A view of width x height physical pixels for `engine` (taken over).
   * NULL on failure, after "Failed to create view controller." on stderr. */
  BrisquelViewControllerRef (*create_view_controller)(int width, int height, BrisquelEngineRef engine);
  void (*destroy_view_controller)(BrisquelViewControllerRef controller);
  BrisquelEngineRef (*view_controller_get_engine)(BrisquelViewControllerRef controller);
  /* The view's native child window; the program re-parents it. */
  HWND (*view_controller_get_view)(BrisquelViewControllerRef controller);
  /* The first chance at every message of the top-level window. Returns true
   * when the engine handled it, with the message's result in *result. */
  bool (*view_controller_handle_message)(BrisquelViewControllerRef controller, HWND hwnd, UINT message,
                                         WPARAM wparam, LPARAM lparam, LRESULT* result);
  void (*view_controller_force_redraw)(BrisquelViewControllerRef controller);

  void (*engine_set_next_frame_callback)(BrisquelEngineRef engine, BrisquelFrameCallback callback,
                                         void* user_data);
  void (*engine_reload_system_fonts)(BrisquelEngineRef engine);
  /* The registrar for the facility named `plugin_name`; NULL for a name the
   * engine does not know. */
  BrisquelPluginRegistrarRef (*engine_get_plugin_registrar)(BrisquelEngineRef engine, const char* plugin_name);
  /* The registration function of the facility named `plugin_name`; NULL for
   * a name the engine does not know. */
  BrisquelPluginRegister (*plugin_register_function)(const char* plugin_name);

  UINT (*get_dpi_for_monitor)(HMONITOR monitor);
  /* After the program attached or created a console. */
  void (*resync_output_streams)(void);
} BrisquelEngineApi;

/* The facilities, in the order the program registers them. */
#define BRISQUEL_PLUGIN_FILE_SELECTOR "FileSelectorPlugin"
#define BRISQUEL_PLUGIN_TEXT_TO_SPEECH "TextToSpeechPlugin"
#define BRISQUEL_PLUGIN_PERMISSIONS "PermissionsPlugin"
#define BRISQUEL_PLUGIN_SCREEN "ScreenPlugin"
#define BRISQUEL_PLUGIN_SHARE "SharePlugin"
#define BRISQUEL_PLUGIN_URL_LAUNCHER "UrlLauncherPlugin"
#define BRISQUEL_PLUGIN_WINDOW_MANAGER "WindowManagerPlugin"

/* Exported by the library. Returns NULL when it cannot serve `version`. */
typedef const BrisquelEngineApi* (*BrisquelEngineGetApiFn)(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif /* BRISQUEL_ENGINE_H */
