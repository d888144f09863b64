#pragma once
// Roster text recognition: turns a photographed class list into the pupils'
// names in the list's order and the grade-and-class code of its
// heading. The characters are read by a TextRecognizer (PP-OCRv4 unless told
// otherwise); this service groups the recognized elements into rows, reads
// each row left to right, cleans every element into a name or rejects it,
// ties each name to the number printed before it, orders the names and
// looks for the class code in the recognized lines.
#include "services/text_recognizer.h"

#include <QString>
#include <QStringList>
#include <QFuture>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace brisquel {

// The result of one recognition.
struct OcrRosterResult {
  // Names in the list's own order: by the numbers it prints when every name
  // has one and none is read twice, else in reading order (down the columns
  // when the numbers run down them, else row by row). Two pupils may share
  // a name: both stay.
  QStringList names;
  // The number printed before each name, as read, when the list's numbering
  // gave the order; empty texts otherwise.
  QStringList numbers;
  // The 学号 printed in each name's row (a table's 学号 column, or a number
  // of five or more digits before the name), as read; empty texts where the
  // list prints none. One per name.
  QStringList studentNumbers;
  // The class code the heading names (see models/class_code.h), or none.
  std::optional<QString> classCode;
  // Every recognized line, in the recognizer's order, joined with "\n";
  // empty on failure.
  QString rawText;
  // How many text elements the recognizer gave (empty ones included); 0 on
  // failure.
  int elementCount = 0;
  // None on success; otherwise the failure's message, "\n" and where it
  // happened (a missing file gives "文件不存在: " and the path alone).
  std::optional<QString> error;
};

class RosterOcrService {
 public:
  // The process-wide service, reading with the PP-OCRv4 engine.
  static RosterOcrService& instance();

  // A service that makes one recognizer per recognition with `factory` and
  // shows `engineName` as the engine's name.
  // Readies the engine ahead of the first recognition (see warmUp); may
  // call its argument before each step.
  using Warmer = std::function<void(const std::function<void()>& beforeStep)>;

  explicit RosterOcrService(TextRecognizerFactory factory,
                            QString engineName = QStringLiteral("PP-OCRv4"), Warmer warmer = {});
  ~RosterOcrService();
  RosterOcrService(const RosterOcrService&) = delete;
  RosterOcrService& operator=(const RosterOcrService&) = delete;

  // Never throws: failures come back in `error`. Runs the recognizer off the
  // UI thread (on the service's own worker, one recognition at a time).
  QCoro::Task<OcrRosterResult> recognize(QString path);

  // Readies the engine in the background, on the service's worker: a
  // recognition started meanwhile waits for it and then finds the models
  // loaded, instead of loading them a second time. Before each step it
  // waits while `busy` says the station has better things to do (checked
  // every 100 ms; may be empty). Failures are kept quiet: the next
  // recognition meets them again and reports them. Once per service.
  QFuture<void> warmUp(std::function<bool()> busy = {});
  // Ends a warm-up under way after its current step and waits for it (at
  // the latest before the application object goes: the worker must not run
  // on while the process takes itself down). Later warmUp calls start none.
  void stopWarmUp();

  // Synchronous form for tools and worker threads. Never throws. The
  // recognizer instance it makes is closed before it returns, on every path.
  OcrRosterResult recognizeNow(const QString& path);

  // The name in an element's text: leading numbering removed, then the first
  // run of 2-6 Chinese characters (· and • included); none for a date or a
  // class ("2024年", "(1)班"), a heading word as the whole run or inside a
  // longer one (but 周一娜, 高一鸣, 班小雨 are names), or one character
  // repeated 3 or more times.
  static std::optional<QString> cleanName(const QString& text);

  // The class code of the first line that names a class, written as
  // classCodeOf writes it (七年级（3）班 -> "73", 初二(1)班 -> "81", 高一(12)班
  // -> "1012", 八年级12班 -> "812", 2023级7班 -> "37"), or none. The rules
  // are described in roster_ocr_service.cpp.
  static std::optional<QString> extractClassCode(const QStringList& lines);

  // Every run of 2-6 Chinese characters (· and • included) in `text`, left
  // to right, without overlaps; a longer run gives its first 6 characters,
  // then the rest is searched on.
  static QStringList cjkRuns(const QString& text);

  // The words that mark a heading or other text that is not a name.
  static const QStringList& headerWords();

  QString engineName() const;  // "PP-OCRv4"

 private:
  TextRecognizerFactory factory_;
  const QString engineName_;
  Warmer warmer_;
  QFuture<void> warming_;
  std::shared_ptr<std::atomic<bool>> stopWarming_ = std::make_shared<std::atomic<bool>>(false);
  QThreadPool worker_;
};

}  // namespace brisquel
