#pragma once
// State of the print layout screen: the photos found, the selection, the
// chosen size and paper, and the composed sheet with its busy and error
// marks. Lives on the UI thread; listing and composition run on worker
// threads. Every change is announced with changed(); short messages for
// the operator with message().
#include "pages/print_layout/sheet_layout.h"
#include "platform/printing.h"

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace brisquel {

class PrintLayoutPageState : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDebounceMs = 350;

  explicit PrintLayoutPageState(QObject* parent = nullptr);
  ~PrintLayoutPageState() override;

  // Screen start: lists the photo folder (not awaited by the caller).
  QCoro::Task<> loadFiles();
  // The screen is left: the timer stops and late results change nothing.
  void dispose();

  void toggle(const QString& path);
  void setSpec(const Spec& spec);
  void setPaper(const Paper& paper);
  // (Re)starts the 350 ms timer that runs compose().
  void scheduleCompose();
  QCoro::Task<> compose();
  QCoro::Task<> print();
  QCoro::Task<> exportSheet();

  // Seams for tests: how sheets are printed and how a folder is opened.
  void setPrinter(Printer printer) { printer_ = std::move(printer); }
  void setFolderOpener(std::function<void(const QString&)> open) { openFolder_ = std::move(open); }

  const QStringList& files() const { return files_; }
  // Selected paths in the order they were selected.
  const QStringList& selected() const { return selected_; }
  bool isSelected(const QString& path) const { return selected_.contains(path); }
  // The selected paths in `files` order, at most perPage of them: what goes on the sheet.
  QStringList chosen() const;
  const Spec& spec() const { return spec_; }
  const Paper& paper() const { return paper_; }
  SheetGrid grid() const { return sheetGrid(spec_, paper_); }
  // The figures line of the settings panel.
  QString figures() const;
  const std::optional<QByteArray>& preview() const { return preview_; }
  // The preview decoded at reduced size for display.
  const QImage& previewImage() const { return previewImage_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  bool loaded() const { return loaded_; }
  bool debouncePending() const { return debounce_.isActive(); }
  bool canUsePreview() const { return preview_.has_value() && !busy_; }
  // Number of compositions started (not counting empty selections).
  int composeRuns() const { return composeRuns_; }
  // The sheet photos of the last composition started.
  const QStringList& lastComposed() const { return lastComposed_; }

 signals:
  void changed();
  void filesChanged();
  void message(const QString& text);

 private:
  QStringList files_;
  QStringList selected_;
  Spec spec_;
  Paper paper_;
  std::optional<QByteArray> preview_;
  QImage previewImage_;
  bool busy_ = false;
  std::optional<QString> error_;
  QTimer debounce_;
  bool loaded_ = false;
  bool disposed_ = false;
  quint64 generation_ = 0;
  int composeRuns_ = 0;
  QStringList lastComposed_;
  Printer printer_;
  std::function<void(const QString&)> openFolder_;
};

}  // namespace brisquel
