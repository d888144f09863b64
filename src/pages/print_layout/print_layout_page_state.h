#pragma once
// State of the print layout screen: the photos found, the selection with
// the copies of each photo, the chosen size and paper, whether names go
// under the photos, and the composed sheets with their busy and error
// marks. Photos beyond one sheet go on further sheets. Lives on the UI
// thread; listing and composition run on worker threads. Every change is
// announced with changed(); short messages for the operator with message().
#include "photo/sheet_layout.h"
#include "platform/printing.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QPrinter;

namespace brisquel {

// Asks the operator for the printer, its copies and paper source (the
// system's print dialog); true when printing should go ahead.
using PrintDialogRunner = std::function<QCoro::Task<bool>(QPrinter&)>;

// What the operator chose on the print layout screen: the photos with their
// copies, the size, the paper and the names under the photos. The station
// keeps it while it runs, so the screen opens again as it was left.
struct PrintLayoutChoices {
  QStringList selected;
  QHash<QString, int> copies;
  std::optional<Spec> spec;
  std::optional<Paper> paper;
  bool names = false;
};

// What a tile says under a photo: the pupil's name and class for a roster
// photo ("张三 · 初二(3)班"; the roster's record by the photo's path, else
// the file name "83_012_张三.jpg"), the day and time a free photo was taken
// ("3月5日 09:07"), else the file name without its extension.
struct PupilOfPhoto {
  QString name;
  QString classCode;
};
QString photoCaption(const QString& path, const QHash<QString, PupilOfPhoto>& pupils = {});

class PrintLayoutPageState : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDebounceMs = 350;
  static constexpr int kMaxCopies = 99;

  explicit PrintLayoutPageState(QObject* parent = nullptr);
  ~PrintLayoutPageState() override;

  // The choices as they are now, and the choices of an earlier visit taken
  // up again (before loadFiles; photos no longer in the folder drop out then).
  PrintLayoutChoices choices() const;
  void restore(const PrintLayoutChoices& choices);
  // The caption of a photo's tile (photoCaption with the roster's pupils).
  QString caption(const QString& path) const { return photoCaption(path, rosterPupils_); }
  void setRosterPupils(QHash<QString, PupilOfPhoto> pupils) { rosterPupils_ = std::move(pupils); }

  // Screen start: lists the photo folder (not awaited by the caller).
  QCoro::Task<> loadFiles();
  // The screen is left: the timer stops and late results change nothing.
  void dispose();

  void toggle(const QString& path);
  // How many times a selected photo goes on the sheets (1 to kMaxCopies).
  // More copies than the sheet has free slots are refused with the
  // capacity message, as a tap is.
  void setCopies(const QString& path, int copies);
  int copies(const QString& path) const;
  // Names under the photos (off at start).
  void setNames(bool on);
  bool names() const { return names_; }
  // Which sheet the preview shows (from 0).
  void showSheet(int index);
  void setSpec(const Spec& spec);
  void setPaper(const Paper& paper);
  // (Re)starts the 350 ms timer that runs compose().
  void scheduleCompose();
  QCoro::Task<> compose();
  QCoro::Task<> print();
  QCoro::Task<> exportSheet();

  // Seams for tests: how sheets are printed and how a folder is opened.
  // With a configured printer the print dialog (`runDialog`) is used; without
  // one, or without a dialog, the shell print (`printer`) takes over.
  void setPrinter(Printer printer) { printer_ = std::move(printer); }
  void setPrintDialog(PrintDialogRunner runDialog) { runDialog_ = std::move(runDialog); }
  // Whether a printer is configured (hasConfiguredPrinter unless replaced).
  void setPrinterCheck(std::function<bool()> hasPrinter) { hasPrinter_ = std::move(hasPrinter); }
  // Pupils' names by saved photo path, for the names under the photos
  // (the roster's at start).
  void setRosterNames(QHash<QString, QString> names) { rosterNames_ = std::move(names); }
  void setFolderOpener(std::function<void(const QString&)> open) { openFolder_ = std::move(open); }

  const QStringList& files() const { return files_; }
  // Selected paths in the order they were selected.
  const QStringList& selected() const { return selected_; }
  bool isSelected(const QString& path) const { return selected_.contains(path); }
  // The selected paths in `files` order, each as often as its copies: what
  // goes on the sheets, perPage to a sheet.
  QStringList chosen() const;
  // Selected photos counted with their copies.
  int selectedCount() const;
  const Spec& spec() const { return spec_; }
  const Paper& paper() const { return paper_; }
  SheetGrid grid() const { return sheetGrid(spec_, paper_); }
  // The figures line of the settings panel.
  QString figures() const;
  // The first sheet, when there is one.
  std::optional<QByteArray> preview() const {
    return sheets_.isEmpty() ? std::nullopt : std::optional<QByteArray>(sheets_.front());
  }
  // Every sheet of the last composition, as JPEG bytes.
  const QList<QByteArray>& sheets() const { return sheets_; }
  int shownSheet() const { return shownSheet_; }
  // The shown sheet decoded at reduced size for display.
  QImage previewImage() const { return sheetImages_.value(shownSheet_); }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  bool loaded() const { return loaded_; }
  bool debouncePending() const { return debounce_.isActive(); }
  bool canUsePreview() const { return !sheets_.isEmpty() && !busy_; }
  // Number of compositions started (not counting empty selections).
  int composeRuns() const { return composeRuns_; }
  // The sheet photos of the last composition started.
  const QStringList& lastComposed() const { return lastComposed_; }

 signals:
  void changed();
  void filesChanged();
  void message(const QString& text);

 private:
  QCoro::Task<> printWithDialog();
  QCoro::Task<> printWithShell();
  QStringList captionsFor(const QStringList& paths) const;

  QStringList files_;
  QStringList selected_;
  QHash<QString, int> copies_;
  bool names_ = false;
  QHash<QString, QString> rosterNames_;
  QHash<QString, PupilOfPhoto> rosterPupils_;
  Spec spec_;
  Paper paper_;
  QList<QByteArray> sheets_;
  QList<QImage> sheetImages_;
  int shownSheet_ = 0;
  int announcedOverflow_ = 0;
  bool busy_ = false;
  std::optional<QString> error_;
  QTimer debounce_;
  bool loaded_ = false;
  bool disposed_ = false;
  quint64 generation_ = 0;
  int composeRuns_ = 0;
  QStringList lastComposed_;
  Printer printer_;
  std::function<bool()> hasPrinter_;
  PrintDialogRunner runDialog_;
  std::function<void(const QString&)> openFolder_;
};

}  // namespace brisquel
