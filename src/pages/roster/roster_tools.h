#pragma once
// What the roster screens work with, handed in when a screen is made so that
// tests can put their own store, recognizer and picker in place.
#include "platform/image_picker.h"
#include "platform/sheet_picker.h"
#include "services/roster_ocr_service.h"
#include "services/roster_sheet_service.h"

#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWidget;

namespace brisquel {

class Page;
class RosterService;
class WindowManager;

// Reads the names and the class code off a picture of a class list; has the
// shape of RosterOcrService::recognize.
using RosterRecognizer = std::function<QCoro::Task<OcrRosterResult>(QString path)>;
// Reads the names and the class code out of a spreadsheet; has the shape of
// RosterSheetService::read.
using RosterSheetReader = std::function<QCoro::Task<SheetRosterResult>(QString path)>;
// Shows a screen on top and completes with its result once it has closed.
using PagePusher = std::function<QCoro::Task<QVariant>(Page* page)>;

struct RosterTools {
  RosterService* roster = nullptr;
  RosterRecognizer recognize;
  // Name of the text-recognition engine, shown in the diagnostics.
  QString engineName;
  ImagePicker pickImage;
  SheetPicker pickSheet;
  RosterSheetReader readSheet;
  WindowManager* windows = nullptr;
  // Empty: the screen is pushed on the Navigator it is shown on.
  PagePusher push;

  // The process-wide store, recognizer and spreadsheet reader, the desktop
  // spreadsheet picker and the desktop image picker whose camera source uses
  // `cameraFeed` (may be null: no camera).
  static RosterTools defaults(WindowManager* windows, CameraFeed* cameraFeed);
};

// A picture of a class list and what the recognizer read off it.
struct RecognizedRoster {
  QString path;
  OcrRosterResult result;
};

// Lets the operator pick a picture of a class list and has it read, with a
// busy dialog named `busyName` over `screen` while the recognizer works.
// Nothing when no picture was picked, or when `screen` is gone or no longer
// shown once the picture or the reading is in. What the picker or the
// recognizer throws comes through, the busy dialog closed first.
QCoro::Task<std::optional<RecognizedRoster>> pickAndRecognize(QWidget* screen, RosterTools tools,
                                                              ImageSource source, QString busyName);

}  // namespace brisquel
