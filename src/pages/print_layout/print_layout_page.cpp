/*
 * Builds the print layout screen and keeps its widgets in step with a PrintLayoutPageState, which
 * owns the choices and does the composing and printing. Widget signals call setters on the state;
 * the state answers with changed or filesChanged, and redraw() or rebuildTiles() copies its values
 * back into the widgets. Thumbnails are decoded and photos exported on worker threads, and the
 * coroutines that wait for them check that the page still exists before touching it. The photo
 * export is run by the page itself: it asks for options, plans the targets, settles name clashes
 * and then writes with a progress dialog. Leaving the page disposes the state, so late results are
 * dropped.
 */
#include "pages/print_layout/print_layout_page.h"

#include "components/app_title_bar.h"
#include "components/image_loading.h"
#include "components/notice.h"
#include "components/progress_dialog.h"
#include "main/theme.h"
#include "pages/print_layout/print_layout_page_state.h"
#include "platform/folders.h"
#include "services/roster_service.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <atomic>
#include <cmath>
#include <memory>

namespace brisquel {

namespace {

const QColor kSurface{0xF7, 0xF8, 0xFC};

// The grey "photo" pictogram: a framed picture with a sun and two hills.
void paintPhotoGlyph(QPainter& p, const QRectF& r, const QColor& colour, double stroke) {
  // Pen, brush and render hint change below; saving them here keeps the changes from reaching
  // whatever the caller paints next.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // A pen is centred on its path, so half the stroke falls outside it. Insetting by a whole stroke
  // keeps the outline within r: with a stroke of 5 the outer edge lies 2.5 inside.
  const QRectF frame = r.adjusted(stroke, stroke, -stroke, -stroke);
  p.drawRoundedRect(frame, r.width() * 0.1, r.width() * 0.1);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QPointF(frame.left() + frame.width() * 0.3, frame.top() + frame.height() * 0.3),
                frame.width() * 0.08, frame.width() * 0.08);
  QPainterPath hills;
  const double base = frame.bottom() - frame.height() * 0.16;
  hills.moveTo(frame.left() + frame.width() * 0.14, base);
  hills.lineTo(frame.left() + frame.width() * 0.38, frame.top() + frame.height() * 0.5);
  hills.lineTo(frame.left() + frame.width() * 0.54, frame.top() + frame.height() * 0.68);
  hills.lineTo(frame.left() + frame.width() * 0.66, frame.top() + frame.height() * 0.56);
  hills.lineTo(frame.right() - frame.width() * 0.14, base);
  hills.closeSubpath();
  p.drawPath(hills);
  p.restore();
}

// Lets `draw` work in 20 by 20 logical units on a 40 by 40 pixmap, which keeps the icon sharp on
// double-density screens. The pixel ratio is set only after painting: set earlier, the painter
// would apply it on top of scale(2, 2) and the drawing would come out twice too large.
QIcon paintedIcon(const std::function<void(QPainter&)>& draw) {
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(2, 2);
  draw(p);
  // The painter must release the pixmap before the pixmap is altered and handed to the icon.
  p.end();
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

// Coordinates are in the 20 by 20 space of paintedIcon(). The white strokes suit the blue buttons
// of the settings panel and would vanish on a white background.
QIcon saveIcon() {
  return paintedIcon([](QPainter& p) {
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath body;
    body.moveTo(3, 3);
    body.lineTo(14, 3);
    body.lineTo(17, 6);
    body.lineTo(17, 17);
    body.lineTo(3, 17);
    body.closeSubpath();
    p.drawPath(body);
    p.drawRect(QRectF(6, 3, 6, 4));
    p.drawEllipse(QPointF(10, 12), 2.3, 2.3);
  });
}

QIcon printerIcon() {
  return paintedIcon([](QPainter& p) {
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(6, 2.5, 8, 4.5));
    p.drawRoundedRect(QRectF(2.5, 7, 15, 7), 1.5, 1.5);
    p.drawRect(QRectF(6, 11.5, 8, 6));
  });
}

// Draws `image` scaled to cover `target`, cutting off the excess equally.
class PhotoGlyph : public QWidget {
 public:
  explicit PhotoGlyph(QWidget* parent) : QWidget(parent) { setFixedSize(96, 96); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The margins leave 84 by 76 of the fixed 96 by 96 widget for the pictogram.
    paintPhotoGlyph(p, QRectF(rect()).adjusted(6, 10, -6, -10), QColor(0xB0, 0xB3, 0xBA), 5);
  }
};

}  // namespace

// --- PrintLayoutPage ---

PrintLayoutPage::PrintLayoutPage(WindowManager* windows, QWidget* parent,
                                 std::shared_ptr<PrintLayoutChoices> memory)
    : Page(parent), state_(new PrintLayoutPageState(this)) {
  setObjectName("printLayoutPage");
  setAutoFillBackground(true);
  // Copies the pupils once, keyed by the path of their saved photo, so later roster changes do not
  // reach this page. Pupils without a photo path are left out, and if two share a path the later
  // one replaces the earlier.
  for (const auto& pupil : RosterService::instance().students())
    if (pupil->photoLabel && !pupil->photoLabel->isEmpty()) exportPupils_.insert(*pupil->photoLabel, *pupil);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kSurface);
  setPalette(pal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  titleBar_ = new AppTitleBar(QStringLiteral("排版 · 打印 · 导出"), windows, true, {}, this);
  column->addWidget(titleBar_);
  // The state is shut down before the page closes, so a pending compose cannot start while the
  // page is going away.
  connect(titleBar_, &AppTitleBar::backClicked, this, [this] {
    leave();
    finish();
  });

  body_ = new QStackedWidget(this);
  column->addWidget(body_, 1);
  // The empty view must be added first: redraw() switches by position, 0 for this view and 1 for
  // the grid with its settings panel.
  emptyView_ = buildEmptyView();
  body_->addWidget(emptyView_);

  auto* split = new QWidget(body_);
  auto* row = new QHBoxLayout(split);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* scroll = new QScrollArea(split);
  scroll->setObjectName("photoGridScroll");
  // The grid follows the width of the viewport and scrolls only vertically, so the horizontal bar
  // can stay off.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  grid_ = new PhotoGrid(scroll);
  grid_->setAutoFillBackground(true);
  // Reuses the page's palette, so the grid fills itself with the same surface colour.
  grid_->setPalette(pal);
  scroll->setWidget(grid_);
  row->addWidget(scroll, 1);
  row->addWidget(buildSettingsPanel());
  body_->addWidget(split);

  // The system's print dialog: printer, copies and paper source.
  state_->setPrintDialog([this](QPrinter& printer) -> QCoro::Task<bool> {
    // The dialog works directly on the caller's printer, so the settings picked in it are there
    // when this returns. Anything but acceptance yields false, and the state then prints nothing.
    auto* dialog = new QPrintDialog(&printer, this);
    dialog->setWindowTitle(QStringLiteral("打印"));
    dialog->setOption(QAbstractPrintDialog::PrintToFile, false);
    dialog->setOption(QAbstractPrintDialog::PrintPageRange, false);
    co_return (co_await awaitDialog(dialog)) == QDialog::Accepted;
  });
  // Connected before restore() and loadFiles() below, so that the signals these emit already reach
  // the widgets.
  connect(state_, &PrintLayoutPageState::filesChanged, this, &PrintLayoutPage::rebuildTiles);
  connect(state_, &PrintLayoutPageState::changed, this, &PrintLayoutPage::redraw);
  connect(state_, &PrintLayoutPageState::message, this,
          [this](const QString& text) { showNotice(this, text); });
  if (memory) {
    // Must come before loadFiles(), which drops restored selections whose file is no longer
    // listed. The lambda below holds its own reference to the memory, so the memory lives at least
    // as long as that connection.
    state_->restore(*memory);
    // Kept as they change, so they are there however the screen is left.
    connect(state_, &PrintLayoutPageState::changed, this, [this, memory] { *memory = state_->choices(); });
  }
  // Draws once without waiting for a signal. Until loadFiles() reports its list there are no
  // files, so the empty view is shown.
  redraw();
  state_->loadFiles();
}

// Covers a page that is destroyed without the back button. Running leave() twice does no harm, and
// state_ is still alive here because child objects are deleted after this body.
PrintLayoutPage::~PrintLayoutPage() { leave(); }

// Stops the state and makes a running thumbnail load stale: it compares its generation with the
// counter when it resumes and finds another number.
void PrintLayoutPage::leave() {
  state_->dispose();
  ++thumbnailGeneration_;
}

const QList<PhotoTile*>& PrintLayoutPage::tiles() const { return grid_->tiles(); }

bool PrintLayoutPage::showsEmptyView() const { return body_->currentWidget() == emptyView_; }

QWidget* PrintLayoutPage::buildEmptyView() {
  auto* view = new QWidget(body_);
  auto* column = new QVBoxLayout(view);
  // Equal stretches here and at the end keep the block centred vertically.
  column->addStretch(1);
  auto* glyph = new PhotoGlyph(view);
  column->addWidget(glyph, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  auto* title = new QLabel(QStringLiteral("还没有可排版的照片"), view);
  title->setObjectName("emptyTitle");
  title->setFont(theme::font(22, QFont::Bold));
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title);
  column->addSpacing(10);
  auto* hint = new QLabel(QStringLiteral("先在首页拍照，照片会保存在 %1 文件夹\n"
                                         "然后回到这里选择规格排版打印")
                              .arg(photoFolderHint()),
                          view);
  hint->setObjectName("emptyHint");
  hint->setFont(theme::font(14));
  hint->setAlignment(Qt::AlignCenter);
  hint->setStyleSheet(QStringLiteral("color: #44474F;"));
  column->addWidget(hint);
  column->addStretch(1);
  return view;
}

// Fills the widgets first and connects them last. The first addItem() on an empty combo box makes
// index 0 current and emits currentIndexChanged, which would otherwise already call setSpec() or
// setPaper() during construction.
QWidget* PrintLayoutPage::buildSettingsPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName("settingsPanel");
  panel->setFixedWidth(360);
  // Makes the style sheet paint the background and border of this plain widget.
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setStyleSheet(QStringLiteral(
      "#settingsPanel { background: white; border-left: 1px solid #E0E2EA; }"
      "QLabel[role=\"caption\"] { color: #44474F; font-size: 13px; }"
      "QPushButton { min-height: 42px; border-radius: 8px; font-size: 15px; font-weight: 600;"
      " color: white; background: #1F5BC6; border: none; }"
      "QPushButton:hover { background: #2D6CDF; }"
      "QPushButton:disabled { background: #C4C6D0; color: #F4F5F8; }"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);

  auto caption = [panel](const QString& text) {
    auto* label = new QLabel(text, panel);
    // Matches the QLabel[role="caption"] rule above. It is set before the label is first styled;
    // changing such a property later does not restyle a widget by itself.
    label->setProperty("role", "caption");
    return label;
  };
  column->addWidget(caption(QStringLiteral("证件规格")));
  specChooser_ = new QComboBox(panel);
  specChooser_->setObjectName("specChooser");
  // Items go in catalogue order, so a chooser index is also a catalogue index. The change handlers
  // and redraw() depend on this, and the paper chooser works the same way.
  for (const Spec& spec : specCatalogue()) specChooser_->addItem(spec.label);
  specChooser_->setFont(theme::font(14));
  specChooser_->setMinimumHeight(36);
  column->addWidget(specChooser_);
  column->addSpacing(4);
  column->addWidget(caption(QStringLiteral("相纸")));
  paperChooser_ = new QComboBox(panel);
  paperChooser_->setObjectName("paperChooser");
  for (const Paper& paper : paperCatalogue()) paperChooser_->addItem(paper.label);
  paperChooser_->setFont(theme::font(14));
  paperChooser_->setMinimumHeight(36);
  column->addWidget(paperChooser_);
  column->addSpacing(4);

  namesBox_ = new QCheckBox(QStringLiteral("照片下方印姓名"), panel);
  namesBox_->setObjectName("namesBox");
  namesBox_->setFont(theme::font(14));
  namesBox_->setToolTip(QStringLiteral("名单照片印学生姓名，其他照片印文件名（不含时间）"));
  column->addWidget(namesBox_);

  figures_ = new QLabel(panel);
  figures_->setObjectName("figures");
  figures_->setFont(theme::font(14));
  figures_->setWordWrap(true);
  column->addWidget(figures_);

  previewBox_ = new SheetPreviewBox(panel);
  previewBox_->setObjectName("previewBox");
  // The only stretching item in the column: the preview takes whatever height the other controls
  // leave over.
  column->addWidget(previewBox_, 1);

  sheetBar_ = new QWidget(panel);
  sheetBar_->setObjectName("sheetBar");
  auto* pager = new QHBoxLayout(sheetBar_);
  pager->setContentsMargins(0, 0, 0, 0);
  const QString arrowStyle = QStringLiteral(
      "QToolButton { color: #1F5BC6; font-size: 20px; font-weight: 700;"
      " border: 1px solid #C4C6D0; border-radius: 6px; background: white; }"
      "QToolButton:disabled { color: #C4C6D0; }");
  previousSheet_ = smallButton(sheetBar_, QStringLiteral("‹"), "previousSheet", {36, 30}, arrowStyle);
  nextSheet_ = smallButton(sheetBar_, QStringLiteral("›"), "nextSheet", {36, 30}, arrowStyle);
  sheetLabel_ = new QLabel(sheetBar_);
  sheetLabel_->setObjectName("sheetLabel");
  sheetLabel_->setAlignment(Qt::AlignCenter);
  sheetLabel_->setFont(theme::font(14, QFont::DemiBold));
  pager->addWidget(previousSheet_);
  pager->addWidget(sheetLabel_, 1);
  pager->addWidget(nextSheet_);
  column->addWidget(sheetBar_);
  column->addSpacing(4);

  exportButton_ = new QPushButton(saveIcon(), QStringLiteral("导出到文件夹"), panel);
  exportButton_->setObjectName("exportButton");
  printButton_ = new QPushButton(printerIcon(), QStringLiteral("打印"), panel);
  printButton_->setObjectName("printButton");
  exportPhotosButton_ = new QPushButton(saveIcon(), QStringLiteral("导出照片"), panel);
  exportPhotosButton_->setObjectName("exportPhotosButton");
  for (QPushButton* button : {exportButton_, printButton_, exportPhotosButton_}) {
    button->setIconSize(QSize(20, 20));
    button->setCursor(Qt::PointingHandCursor);
    column->addWidget(button);
  }

  // A combo box reports -1 when nothing is current, so the index is checked before the catalogue
  // is read.
  connect(specChooser_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0 && index < specCatalogue().size()) state_->setSpec(specCatalogue()[index]);
  });
  connect(paperChooser_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0 && index < paperCatalogue().size()) state_->setPaper(paperCatalogue()[index]);
  });
  connect(namesBox_, &QCheckBox::toggled, this, [this](bool on) { state_->setNames(on); });
  // No range check is needed here or for the next button, because showSheet() ignores an index
  // outside the sheets.
  connect(previousSheet_, &QAbstractButton::clicked, this,
          [this] { state_->showSheet(state_->shownSheet() - 1); });
  connect(nextSheet_, &QAbstractButton::clicked, this, [this] { state_->showSheet(state_->shownSheet() + 1); });
  connect(exportButton_, &QPushButton::clicked, this, [this] { state_->exportSheet(); });
  connect(printButton_, &QPushButton::clicked, this, [this] { state_->print(); });
  // The returned task is dropped. A QCoro task starts at once and runs on by itself, so the export
  // still finishes.
  connect(exportPhotosButton_, &QPushButton::clicked, this, [this] { exportPhotos(); });
  return panel;
}

// Makes one new tile per listed file, in the order of files(). That order matters, since
// loadThumbnails() pairs images with tiles by index.
void PrintLayoutPage::rebuildTiles() {
  QList<PhotoTile*> tiles;
  for (const QString& path : state_->files()) {
    auto* tile = new PhotoTile(path, state_->caption(path));
    connect(tile, &QAbstractButton::clicked, this, [this, path] { state_->toggle(path); });
    // The stepper reports a change, not a total. setCopies() clamps the sum and applies the page
    // limit: stepping down from 1 asks for 0, which is clamped back to 1.
    connect(tile->stepper(), &CopiesStepper::stepped, this,
            [this, path](int delta) { state_->setCopies(path, state_->copies(path) + delta); });
    tiles << tile;
  }
  grid_->setTiles(tiles);
  // Must follow setTiles(), because redraw() walks the grid's tiles to give them their selection
  // and copy counts.
  redraw();
  loadThumbnails();
}

void PrintLayoutPage::loadThumbnails() {
  // Each load takes a new number, so if the file list is rebuilt while images are still decoding,
  // the older load discards its result.
  const quint64 generation = ++thumbnailGeneration_;
  const QStringList paths = state_->files();
  // Handed to the coroutine below as an argument, not a capture. Arguments are copied into the
  // coroutine's frame, while captures would die with the temporary lambda at its first suspension.
  QPointer<PrintLayoutPage> self(this);
  // Decoded off the UI thread, then handed to the tiles in one go.
  [](QPointer<PrintLayoutPage> self, QStringList paths, quint64 generation) -> QCoro::Task<> {
    auto loading = QtConcurrent::run([paths] {
      // One entry is added per path whatever the reader returns, so index i means the same photo
      // in images and in tiles.
      QList<QImage> images;
      for (const QString& path : paths) images << readImageAtMostWide(path, 240);  // tiles ≤ 170 px, sharp on HiDPI
      return images;
    });
    const QList<QImage> images = co_await loading;
    // The pointer is tested first, as the generation can only be read from a living page.
    if (!self || generation != self->thumbnailGeneration_) co_return;
    const auto& tiles = self->grid_->tiles();
    for (int i = 0; i < tiles.size() && i < images.size(); ++i) tiles[i]->setThumbnail(images[i]);
  }(self, paths, generation);
}

// Copies the state into the widgets and never the other way. It runs on each changed signal, so
// setting a widget here must not trigger another change; the signal blockers see to that.
void PrintLayoutPage::redraw() {
  const bool empty = state_->files().isEmpty();
  body_->setCurrentIndex(empty ? 0 : 1);

  for (PhotoTile* tile : grid_->tiles()) {
    tile->setSelectedTile(state_->isSelected(tile->path()));
    tile->setCopies(state_->copies(tile->path()));
  }
  if (namesBox_->isChecked() != state_->names()) {
    const QSignalBlocker block(namesBox_);
    namesBox_->setChecked(state_->names());
  }

  // indexOf() gives -1 for a value outside the catalogue, and the chooser is then left as it is.
  const int specIndex = int(specCatalogue().indexOf(state_->spec()));
  const int paperIndex = int(paperCatalogue().indexOf(state_->paper()));
  if (specIndex >= 0 && specChooser_->currentIndex() != specIndex) {
    // Unblocked, the new index would go back through setSpec(), which emits changed and restarts
    // the compose timer even when the spec is the same.
    const QSignalBlocker block(specChooser_);
    specChooser_->setCurrentIndex(specIndex);
  }
  if (paperIndex >= 0 && paperChooser_->currentIndex() != paperIndex) {
    const QSignalBlocker block(paperChooser_);
    paperChooser_->setCurrentIndex(paperIndex);
  }
  figures_->setText(state_->figures());

  // The order sets the priority: a running compose hides an earlier result, and an error hides
  // sheets that may still be stored from a run before it.
  if (state_->busy())
    previewBox_->display(SheetPreviewBox::Mode::Busy, QStringLiteral("正在排版…"), {});
  else if (state_->error())
    previewBox_->display(SheetPreviewBox::Mode::Error, *state_->error(), {});
  else if (state_->preview())
    previewBox_->display(SheetPreviewBox::Mode::Sheet, {}, state_->previewImage());
  else
    previewBox_->display(SheetPreviewBox::Mode::Hint, QStringLiteral("勾选左侧照片后自动生成预览"),
                         {});

  const int sheets = int(state_->sheets().size());
  // The pager appears only when there is a second sheet to turn to and the preview box is showing
  // one.
  const bool paged = sheets > 1 && !state_->busy() && !state_->error();
  sheetBar_->setVisible(paged);
  // shownSheet() counts from 0 and the label from 1, so index 0 of 2 sheets reads as 1/2.
  sheetLabel_->setText(QStringLiteral("第 %1/%2 页").arg(state_->shownSheet() + 1).arg(sheets));
  previousSheet_->setEnabled(state_->shownSheet() > 0);
  nextSheet_->setEnabled(state_->shownSheet() + 1 < sheets);

  const bool usable = state_->canUsePreview();
  exportButton_->setEnabled(usable);
  printButton_->setEnabled(usable);
  // Unlike the two buttons above, this one does not depend on a composed sheet, because it exports
  // the photos themselves.
  exportPhotosButton_->setEnabled(!empty && !exporting_);
}

// Goes through the options dialog, the plan, the question about existing files, the folders and
// the copying, in that order. Each co_await lets the event loop run, so the page may be gone
// afterwards and self is tested before it is used again.
QCoro::Task<> PrintLayoutPage::exportPhotos() {
  // exporting_ stays set while the dialogs are open too, so a second call during that time ends
  // here.
  if (exporting_ || state_->files().isEmpty()) co_return;
  QStringList sources;
  // Walking files() gives the order of the screen, not the order of ticking. Each photo counts
  // once whatever its copies: with 5 listed, 2 ticked gives 2 sources and none ticked gives all 5.
  for (const QString& path : state_->files())
    if (state_->isSelected(path)) sources << path;
  const bool selection = !sources.isEmpty();
  if (!selection) sources = state_->files();

  QPointer<PrintLayoutPage> self(this);
  exporting_ = true;
  redraw();
  // Clears the mark however the export ends, unless the screen is gone.
  const auto done = qScopeGuard([self] {
    if (!self) return;
    self->exporting_ = false;
    self->redraw();
  });

  auto* dialog = new PhotoExportDialog(int(sources.size()), selection, chooseFolder_, this);
  // The choice is copied out at the moment of acceptance into shared storage, so it can be read
  // after the wait without relying on the dialog still existing.
  auto choice = std::make_shared<PhotoExportChoice>();
  connect(dialog, &QDialog::accepted, dialog, [dialog, choice] { *choice = dialog->choice(); });
  auto asking = awaitDialog(dialog);
  if ((co_await asking) != QDialog::Accepted || !self || choice->folder.isEmpty()) co_return;

  const QString folder = choice->folder;
  const ExportPlan plan = planExport(sources, choice->naming, choice->byClass, folder, exportPupils_);
  QList<ExportJob> jobs, existing;
  // Splits the plan by whether the target is already there. With no clash, jobs holds the whole
  // plan and the question below is not asked.
  for (const ExportJob& job : plan.jobs) (QFileInfo::exists(job.target) ? existing : jobs) << job;
  // Photos whose pupil lacks the number are never given a made-up name.
  const QString withoutNumber =
      plan.withoutNumber.isEmpty()
          ? QString()
          : QStringLiteral("；%1 人没有%2，未导出：%3")
                .arg(plan.withoutNumber.size())
                .arg(exportNumberWord(choice->naming), plan.withoutNumber.join(QStringLiteral("、")));
  // Can happen when the pupils concerned all lack the wanted number; the notice then carries their
  // names.
  if (plan.jobs.isEmpty()) {
    showNotice(this, QStringLiteral("没有可导出的照片") + withoutNumber, 8000);
    co_return;
  }

  // Never replace a file silently: one question for all of them.
  int skipped = 0;
  if (!existing.isEmpty()) {
    auto* question = new RosterDialog(QStringLiteral("目标文件夹中已有 %1 个同名文件").arg(existing.size()), this);
    question->setObjectName("exportOverwrite");
    question->body()->addWidget(
        smallText(QStringLiteral("全部替换会覆盖这些文件；跳过则只导出其余的照片。"), question));
    question->addButton(QStringLiteral("取消"), false, QDialog::Rejected);
    // QDialog uses 0 for Rejected and 1 for Accepted, so 2 is free to mean skip.
    question->addButton(QStringLiteral("跳过"), false, 2);
    question->addButton(QStringLiteral("全部替换"), true, QDialog::Accepted);
    auto answering = awaitDialog(question);
    const int answer = co_await answering;
    if (!self) co_return;
    if (answer == QDialog::Accepted) {
      // Back in the order of the screen.
      jobs = plan.jobs;
    } else if (answer == 2) {
      // jobs already lacks the clashing files, so only the count is needed for the final notice.
      // With 10 planned and 3 existing, skipping writes 7 and replacing writes 10.
      skipped = int(existing.size());
    } else {
      // Any other answer ends the export before a folder is made or a file written.
      co_return;
    }
  }

  // Folders are made only after the questions are answered. mkpath() also succeeds for a folder
  // that exists, and the chosen folder comes before those of the plan.
  for (const QString& dir : QStringList{folder} + plan.folders) {
    if (!QDir().mkpath(dir)) {
      showNotice(this, QStringLiteral("导出失败：无法创建文件夹 %1").arg(QDir::toNativeSeparators(dir)));
      co_return;
    }
  }

  auto* progress = new ProgressDialog(QStringLiteral("导出照片"), QStringLiteral("正在导出 %1 / %2"),
                                      int(jobs.size()), this);
  progress->setObjectName("exportProgress");
  // Shared by the dialog's signals and the worker thread. The worker's lambda holds a reference
  // too, so the flag outlives the page and the dialog if they go first.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  connect(progress, &ProgressDialog::cancelClicked, progress, [cancel] { *cancel = true; });
  // Leaving the screen stops the export after the photo being written.
  connect(progress, &QObject::destroyed, [cancel] { *cancel = true; });
  progress->open();
  // Plain copies for the worker, which captures by value and so touches neither the page nor its
  // dialogs.
  const int width = choice->width, height = choice->height;
  const std::optional<int> limitKb = choice->limitKb;
  QFuture<ExportReport> running = QtConcurrent::run(
      [jobs, width, height, limitKb, cancel](QPromise<ExportReport>& promise) {
        promise.setProgressRange(0, int(jobs.size()));
        // The qualified name is needed: inside this member function a bare exportPhotos would find
        // the member and not the free function that writes the files.
        promise.addResult(brisquel::exportPhotos(jobs, width, height, limitKb, cancel.get(),
                                       [&promise](int n) { promise.setProgressValue(n); }));
      });
  // A child of the progress dialog, so progress updates end when the dialog is destroyed.
  auto* watcher = new QFutureWatcher<ExportReport>(progress);
  connect(watcher, &QFutureWatcherBase::progressValueChanged, progress, &ProgressDialog::setDone);
  // Set after the connection, so no early progress signal is missed.
  watcher->setFuture(running);
  const ExportReport report = co_await running;
  // When the page is gone its child dialogs went with it, and there is nothing left to dismiss or
  // notify.
  if (!self) co_return;
  progress->dismiss();
  progress->deleteLater();

  QString text = QStringLiteral("已导出 %1 张到 %2").arg(report.written).arg(QDir::toNativeSeparators(folder));
  if (skipped > 0) text += QStringLiteral("，跳过 %1 个同名文件").arg(skipped);
  if (report.cancelled) text += QStringLiteral("（已取消）");
  if (!report.failures.isEmpty()) text += QStringLiteral("；未导出：") + report.failures.join(QStringLiteral("；"));
  text += withoutNumber;
  // The notice gets the larger value when it has failures or missing numbers to list.
  showNotice(this, text, report.failures.isEmpty() && withoutNumber.isEmpty() ? 4000 : 8000);
}

}  // namespace brisquel
