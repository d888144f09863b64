/*
 * Builds the capture screen once, as a photo strip, a centre stack and a side panel, and from then
 * on redraws it from DesktopCapturePageState, which holds the data shown. The state's signals are
 * wired to the refresh methods, while clicks call the state and leave the redraw to the signal
 * that follows. Work that waits for a dialog, a disk write or a batch on other threads runs as
 * coroutines on the GUI thread. The page can be destroyed during such a wait, so a coroutine that
 * still needs it afterwards checks a QPointer first.
 */
#include "pages/desktop_capture/desktop_capture_page.h"

#include "components/about_box.h"
#include "components/app_title_bar.h"
#include "components/image_loading.h"
#include "components/notice.h"
#include "components/progress_dialog.h"
#include "main/theme.h"
#include "pages/desktop_capture/batch_target_dialog.h"
#include "pages/desktop_capture/bottom_panel.h"
#include "pages/desktop_capture/capture_widgets.h"
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/frame_painter.h"
#include "pages/desktop_capture/live_area.h"
#include "pages/desktop_capture/photo_viewer.h"
#include "pages/desktop_capture/side_panel.h"
#include "pages/roster/roster_widgets.h"
#include "photo/photo_batch.h"
#include "photo/photo_processor.h"
#include "platform/atomic_file.h"
#include "platform/folders.h"
#include "platform/image_picker.h"
#include "services/roster_service.h"

#include <QColorDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QtConcurrent>
#include <QVBoxLayout>
#include <qcoro/qcorofuture.h>

namespace brisquel {
namespace {

// The palette set here is also the source of the colours inside the column: transparentScroll and
// scrolledContent copy it from their parent, and labels take their white text from it.
QWidget* column(QWidget* parent, int width, const QColor& colour) {
  auto* w = new QWidget(parent);
  w->setFixedWidth(width);
  // A plain child widget does not paint its Window colour by itself; without this the column would
  // show whatever lies behind it.
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, colour);
  pal.setColor(QPalette::WindowText, Qt::white);
  w->setPalette(pal);
  return w;
}

// A scroll area that shows its parent's dark background through.
QScrollArea* transparentScroll(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the width of the viewport. The horizontal bar is off, so anything that
  // cannot shrink to that width is cut off, not scrolled to.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The viewport is a widget of its own and paints the visible area, so it gets the palette as
  // well as the scroll area.
  scroll->setPalette(parent->palette());
  scroll->viewport()->setPalette(parent->palette());
  // A thin light handle on no track: visible on the dark columns whatever
  // the system's style would draw.
  scroll->verticalScrollBar()->setStyleSheet(QStringLiteral(
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px; }"
      "QScrollBar::handle:vertical { background: rgba(255, 255, 255, 70); border-radius: 3px;"
      " min-height: 32px; }"
      "QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 120); }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
  return scroll;
}

// The scrolled content, in the colours of the column it sits in.
QWidget* scrolledContent(QScrollArea* scroll, QWidget* column) {
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(true);
  content->setPalette(column->palette());
  return content;
}

}  // namespace

// The order matters: the widgets are built first because the refresh methods use them without null
// checks, then the signals are connected, then the first refreshes run, and init() comes last.
DesktopCapturePage::DesktopCapturePage(std::shared_ptr<CameraProvider> cameras,
                                       WindowManager* windows, CaptureServices services,
                                       QWidget* parent)
    : QWidget(parent), state_(new DesktopCapturePageState(std::move(cameras), services, this)) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->addWidget(new AppTitleBar(QStringLiteral("Brisquel"), windows, false, {stationMenuButton(this)}, this));

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  page->addLayout(body, 1);

  QWidget* strip = column(this, 126, QColor(0x0E, 0x0F, 0x11));
  buildStrip(strip);
  body->addWidget(strip);

  // Both centre pages exist for the whole life of the screen; refreshCentre only chooses which one
  // is on top, so the live area is not rebuilt after a photo was viewed.
  centre_ = new QStackedWidget(this);
  liveArea_ = new LiveArea(state_, centre_);
  viewer_ = new PhotoViewer(state_, centre_);
  centre_->addWidget(liveArea_);
  centre_->addWidget(viewer_);
  {
    // viewer_ is kept as a QWidget pointer, and the cast is valid because the object was created
    // as a PhotoViewer just above. refreshCentre relies on the same fact.
    auto* v = static_cast<PhotoViewer*>(viewer_);
    connect(v->deleteButton(), &QPushButton::clicked, this, [this] { deleteViewed(); });
    connect(v->retakeButton(), &QPushButton::clicked, this, [this] { retakeViewed(); });
  }
  body->addWidget(centre_, 1);

  QWidget* side = column(this, 280, QColor(0x14, 0x15, 0x18));
  buildSide(side);
  body->addWidget(side);

  // This signal also follows a folder scan and a saved photo, so the count above the strip and the
  // roster count in the side panel move together with the camera figures.
  connect(state_, &DesktopCapturePageState::statsChanged, this, [this] {
    refreshStrip();
    refreshSide();
  });
  connect(state_, &DesktopCapturePageState::studentChanged, this, &DesktopCapturePage::refreshSide);
  connect(state_, &DesktopCapturePageState::devicesChanged, this, &DesktopCapturePage::refreshSide);
  connect(state_, &DesktopCapturePageState::thumbnailsChanged, this, &DesktopCapturePage::refreshTiles);
  connect(state_, &DesktopCapturePageState::viewingChanged, this, &DesktopCapturePage::refreshCentre);
  connect(state_, &DesktopCapturePageState::pausedChanged, this, &DesktopCapturePage::refreshControls);
  connect(state_, &DesktopCapturePageState::hintsChanged, this, &DesktopCapturePage::refreshControls);
  connect(state_, &DesktopCapturePageState::backgroundChanged, this, &DesktopCapturePage::refreshControls);
  // studentChanged is connected twice on purpose of two methods: refreshSide shows the pupil, and
  // this one decides whether the skip button is visible.
  connect(state_, &DesktopCapturePageState::studentChanged, this, &DesktopCapturePage::refreshControls);
  // Space is the shutter while this screen is in front (buttons take no
  // keyboard focus here, so Space never presses one).
  auto* shutter = new QShortcut(QKeySequence(Qt::Key_Space), this);
  // The shortcut works while the page or one of its child widgets has the keyboard focus. A dialog
  // is a window of its own, so Space pressed there does not take a picture.
  shutter->setContext(Qt::WidgetWithChildrenShortcut);
  connect(shutter, &QShortcut::activated, state_, &DesktopCapturePageState::shutter);
  // The state asks its questions through this callback and so needs no knowledge of dialogs. It
  // receives the coroutine's answer, true only when 重拍 was pressed.
  state_->setConfirmer([this](QString title, QString text) {
    return confirm(std::move(title), std::move(text), QStringLiteral("重拍"));
  });
  // A plain widget takes no focus from the mouse or Tab. With this policy a click on the page
  // brings the keyboard, and with it the shutter key, back.
  setFocusPolicy(Qt::StrongFocus);
  refreshSide();
  refreshControls();
  connect(state_, &DesktopCapturePageState::notice, this, [this](const QString& text) { showNotice(this, text, 6000); });
  // init() starts the camera worker and the first folder scan, so the connections above must
  // already be in place to receive what these report.
  state_->init();
  // A settings file that could not be used is told once, when the station
  // opens on its defaults.
  if (RosterService* roster = state_->services().roster) {
    if (const QString notice = roster->takeStartNotice(); !notice.isEmpty()) {
      QPointer<DesktopCapturePage> self(this);
      // Delayed until the event loop runs again, because the constructor has not returned yet and
      // the page is not on screen.
      QTimer::singleShot(0, this, [self, notice] {
        if (self) showNotice(self, notice, 6000);
      });
    }
  }
}

// As a child object, state_ would be deleted only in the QWidget destructor, after this class's
// own members are gone. Disposing here stops the camera and waits for a running review or capture
// while the page is still whole. The state's destructor calls dispose() again, which then returns
// at once.
DesktopCapturePage::~DesktopCapturePage() { state_->dispose(); }

// While another screen covers this one (the roster, the print layout), no
// review runs: a face in front of the camera must not be photographed unseen.
void DesktopCapturePage::showEvent(QShowEvent* e) {
  state_->setReviewsPaused(false);
  QWidget::showEvent(e);
  // The keyboard belongs to this screen whenever it is in front: Space is
  // its shutter.
  setFocus(Qt::OtherFocusReason);
}

void DesktopCapturePage::hideEvent(QHideEvent* e) {
  // A minimised window leaves the reviews running, so automatic capture can go on. A hide while
  // the window is still up, as when another screen takes its place, pauses them until showEvent.
  if (!window()->isMinimized()) state_->setReviewsPaused(true);
  QWidget::hideEvent(e);
}

// The stack has two pages whose order is fixed: index 0 is the hint for an empty folder, index 1
// the scrolling tiles. refreshTiles selects them by these numbers.
void DesktopCapturePage::buildStrip(QWidget* strip) {
  auto* layout = new QVBoxLayout(strip);
  layout->setContentsMargins(10, 12, 10, 10);
  layout->setSpacing(10);
  stripHeading_ = new QLabel(QStringLiteral("已拍照片 0"), strip);
  stripHeading_->setFont(theme::font(14, QFont::Bold));
  layout->addWidget(stripHeading_);
  stripStack_ = new QStackedWidget(strip);
  auto* empty = new QLabel(QStringLiteral("拍过的照片\n会显示在这里"), stripStack_);
  empty->setAlignment(Qt::AlignCenter);
  empty->setStyleSheet(QStringLiteral("color: rgba(255,255,255,120); font-size: 12px;"));
  stripStack_->addWidget(empty);
  auto* scroll = transparentScroll(stripStack_);
  auto* list = scrolledContent(scroll, strip);
  tileList_ = new QVBoxLayout(list);
  tileList_->setContentsMargins(0, 0, 0, 0);
  tileList_->setSpacing(8);
  // The stretch takes up the free height below, so a few tiles stay at the top instead of
  // spreading out. refreshTiles removes it with the tiles and adds a new one.
  tileList_->addStretch(1);
  scroll->setWidget(list);
  stripStack_->addWidget(scroll);
  layout->addWidget(stripStack_, 1);
}

// Everything but the footer goes into one scrolled column, so a low window can still reach each
// control while the footer stays in view below it.
void DesktopCapturePage::buildSide(QWidget* side) {
  auto* outer = new QVBoxLayout(side);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* scroll = transparentScroll(side);
  auto* content = scrolledContent(scroll, side);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(8);

  col->addWidget(new SectionTitle(QStringLiteral("拍照模式"), content));
  freeCard_ = new ModeCard(PanelIcon::Camera, QStringLiteral("立即拍照"), theme::kSeed, content);
  freeCard_->setSubtitle(QStringLiteral("无需名单，合格后自动拍摄"));
  connect(freeCard_, &QAbstractButton::clicked, state_, &DesktopCapturePageState::switchToFree);
  col->addWidget(freeCard_);
  rosterCard_ = new ModeCard(PanelIcon::Group, QStringLiteral("名单拍照"), theme::kRosterGreen, content);
  connect(rosterCard_, &QAbstractButton::clicked, state_, [this] { state_->openRosterPicker(); });
  col->addWidget(rosterCard_);

  pupilCard_ = new QWidget(content);
  // The style sheet selects by this name, so the green background applies to the card alone and is
  // not inherited by the labels and the button inside it.
  pupilCard_->setObjectName("pupilCard");
  pupilCard_->setStyleSheet(QStringLiteral(
      "#pupilCard { background: rgba(15,157,88,40); border-radius: 12px; }"));
  auto* pupil = new QVBoxLayout(pupilCard_);
  pupil->setContentsMargins(14, 10, 14, 10);
  pupil->setSpacing(2);
  pupilSeq_ = new QLabel(pupilCard_);
  pupilSeq_->setStyleSheet(QStringLiteral("color: #9AA0A6; font-size: 12px; font-weight: 700;"));
  pupilName_ = new QLabel(pupilCard_);
  pupilName_->setStyleSheet(QStringLiteral("color: white; font-size: 26px; font-weight: 800;"));
  pupil->addWidget(pupilSeq_);
  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(8);
  nameRow->addWidget(pupilName_, 1);
  auto* skip = new QPushButton(QStringLiteral("跳过"), pupilCard_);
  skip->setObjectName("skipPupil");
  skip->setCursor(Qt::PointingHandCursor);
  skip->setFocusPolicy(Qt::NoFocus);
  skip->setToolTip(QStringLiteral("此学生暂不在场：先拍下一位，最后再叫"));
  skip->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgba(255,255,255,28); color: white; border: none;"
      " border-radius: 14px; padding: 6px 14px; font-size: 13px; font-weight: 600; }"
      "QPushButton:hover { background: rgba(255,255,255,48); }"));
  connect(skip, &QPushButton::clicked, this, [this] { state_->skipStudent(); });
  skipButton_ = skip;
  nameRow->addWidget(skip, 0, Qt::AlignVCenter);
  pupil->addLayout(nameRow);
  col->addWidget(pupilCard_);

  col->addSpacing(6);
  col->addWidget(new SectionTitle(QStringLiteral("排版 · 打印 · 导出"), content));
  printButton_ = new PanelButton(PanelIcon::Grid, QStringLiteral("排版打印证件照"), content);
  connect(printButton_, &QAbstractButton::clicked, state_, &DesktopCapturePageState::openPrintLayout);
  col->addWidget(printButton_);
  folderButton_ = new PanelButton(PanelIcon::Folder, QStringLiteral("打开保存文件夹"), content);
  // When the file manager cannot be opened the notice gives the full path, so that the operator
  // can still find the photos by hand.
  connect(folderButton_, &QAbstractButton::clicked, this, [this] {
    if (!state_->openSaveFolder())
      showNotice(this, QStringLiteral("无法打开文件管理器，照片保存在：") + state_->saveDir(), 6000);
  });
  col->addWidget(folderButton_);
  batchButton_ = new PanelButton(PanelIcon::Folder, QStringLiteral("批量处理照片"), content);
  batchButton_->setObjectName("batchProcess");
  connect(batchButton_, &QAbstractButton::clicked, this, [this] { batchProcess(); });
  col->addWidget(batchButton_);

  col->addSpacing(6);
  col->addWidget(new SectionTitle(QStringLiteral("拍照设置"), content));
  pauseButton_ = new PanelButton(PanelIcon::Camera, QStringLiteral("暂停自动拍摄"), content);
  pauseButton_->setObjectName("pauseCapture");
  // The click only flips the state; the label changes through pausedChanged. A pause the state
  // sets itself, after a full disk or at the end of a class, therefore shows on the button too.
  connect(pauseButton_, &QAbstractButton::clicked, this,
          [this] { state_->setAutoPaused(!state_->autoPaused()); });
  col->addWidget(pauseButton_);
  // The background of the finished photos: white, blue, red or any colour.
  auto* colours = new QWidget(content);
  colours->setObjectName("backgroundChoice");
  auto* colourRow = new QHBoxLayout(colours);
  colourRow->setContentsMargins(0, 2, 0, 2);
  colourRow->setSpacing(6);
  auto* colourLabel = new QLabel(QStringLiteral("背景色"), colours);
  colourLabel->setStyleSheet(QStringLiteral("color: rgba(255,255,255,200); font-size: 13px;"));
  colourRow->addWidget(colourLabel);
  // Buttons are appended in the order they are made: white, blue, red, custom. refreshControls
  // finds them by that index, so a new preset must be added in both places.
  const auto swatch = [&](const QString& text, const char* name) {
    auto* b = new QPushButton(text, colours);
    b->setObjectName(name);
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setFixedHeight(30);
    colourRow->addWidget(b, 1);
    backgroundButtons_.append(b);
    return b;
  };
  // cv::Vec3b holds colours as blue, green, red, the reverse of QColor's order.
  const std::pair<cv::Vec3b, const char*> presets[] = {
      {kWhiteBackground, "white"}, {kBlueBackground, "blue"}, {kRedBackground, "red"}};
  const QString names[] = {QStringLiteral("白"), QStringLiteral("蓝"), QStringLiteral("红")};
  for (int i = 0; i < 3; ++i) {
    QPushButton* b = swatch(names[i], presets[i].second);
    // Copied for the click handler, which outlives the local presets array.
    const cv::Vec3b colour = presets[i].first;
    connect(b, &QPushButton::clicked, this, [this, colour] { chooseBackground(colour); });
  }
  QPushButton* custom = swatch(QStringLiteral("自定义"), "custom");
  connect(custom, &QPushButton::clicked, this, [this] {
    // Turned from blue-green-red to QColor's order and back again below: a picked red 10, green
    // 20, blue 30 is stored as (30, 20, 10).
    const cv::Vec3b now = state_->background();
    const QColor picked = QColorDialog::getColor(QColor(now[2], now[1], now[0]), this,
                                                 QStringLiteral("选择证件照背景色"));
    // A cancelled colour dialog returns an invalid colour. The click has already toggled the
    // checkable button by then, so the swatches are redrawn to show the background still in use.
    if (picked.isValid())
      chooseBackground(cv::Vec3b(uchar(picked.blue()), uchar(picked.green()), uchar(picked.red())));
    else
      refreshControls();
  });
  col->addWidget(colours);

  hintsButton_ = new PanelButton(PanelIcon::Check, QStringLiteral("语音提示：开"), content);
  hintsButton_->setObjectName("spokenHints");
  connect(hintsButton_, &QAbstractButton::clicked, this,
          [this] { state_->setSpokenHints(!state_->spokenHints()); });
  col->addWidget(hintsButton_);
  switchButton_ = new PanelButton(PanelIcon::Switch, QStringLiteral("切换摄像头"), content);
  connect(switchButton_, &QAbstractButton::clicked, state_, &DesktopCapturePageState::switchDevice);
  col->addWidget(switchButton_);
  // Paired by index with the rows from statsRows, so there must be at least as many icons as rows;
  // a new row there needs an icon here.
  const SideInfoRow::Icon icons[] = {SideInfoRow::Icon::Resolution, SideInfoRow::Icon::Preview,
                                     SideInfoRow::Icon::Speed,      SideInfoRow::Icon::Timer,
                                     SideInfoRow::Icon::Camera,     SideInfoRow::Icon::Folder};
  // The namespace is written out because the page has a member of the same name that would hide
  // the function. The empty Stats supplies the titles and the first values; refreshSide replaces
  // only the values.
  const auto rows = brisquel::statsRows(Stats{});
  for (int i = 0; i < rows.size(); ++i) {
    auto* row = new SideInfoRow(icons[i], rows[i].first, content);
    row->setValue(rows[i].second);
    statRows_.append(row);
    col->addWidget(row);
  }

  col->addSpacing(6);
  col->addWidget(new SectionTitle(QStringLiteral("说明"), content));
  instructions_ = new QLabel(content);
  instructions_->setWordWrap(true);
  // The text ends with a folder path, and plain text keeps Qt from reading markup into its
  // characters.
  instructions_->setTextFormat(Qt::PlainText);
  instructions_->setStyleSheet(QStringLiteral(
      "background: rgba(255,255,255,16); border-radius: 10px; padding: 10px;"
      " color: rgba(255,255,255,200); font-size: 12px;"));
  col->addWidget(instructions_);
  col->addStretch(1);
  scroll->setWidget(content);
  outer->addWidget(scroll, 1);

  auto* footer = new QLabel(QStringLiteral("遇到问题请及时反馈，我们将尽快恢复及更新！"), side);
  footer->setAlignment(Qt::AlignCenter);
  footer->setWordWrap(true);
  footer->setStyleSheet(QStringLiteral("color: rgba(255,255,255,110); font-size: 11px; padding: 8px;"));
  outer->addWidget(footer);
}

// Follows the order of the state's list, not the map, which is sorted by path. A listed photo
// whose tile has not been made yet is left out.
QList<ThumbTile*> DesktopCapturePage::tiles() const {
  QList<ThumbTile*> list;
  for (const QString& path : state_->thumbnails())
    if (auto* tile = tileByPath_.value(path)) list.append(tile);
  return list;
}

void DesktopCapturePage::refreshStrip() {
  // This counts the whole folder, while the state lists at most 300 thumbnails: with 450 photos
  // the heading says 450 above 300 tiles.
  stripHeading_->setText(QStringLiteral("已拍照片 ") + QString::number(state_->stats().folderTotal));
}

// Matches the tiles to the new list by path. With tiles A and B and the new list C, A, the tile
// for C is made, A is moved over and B is deleted at the end.
void DesktopCapturePage::refreshTiles() {
  const QStringList& paths = state_->thumbnails();
  QMap<QString, ThumbTile*> keep;
  // Tiles already decoded are reused; the list is laid out anew in order.
  while (tileList_->count() > 0) {
    // takeAt hands over only the layout item. Deleting it leaves the tile widget alive, still
    // owned by its parent and reachable through tileByPath_.
    QLayoutItem* item = tileList_->takeAt(0);
    delete item;
  }
  for (const QString& path : paths) {
    // Taken out of the old map, not just looked up, so that what remains there after the loop is
    // exactly the tiles whose photos are no longer listed.
    ThumbTile* tile = tileByPath_.take(path);
    const qint64 stamp = state_->thumbnailStamp(path);
    if (!tile) {
      tile = new ThumbTile(path, stamp, tileList_->parentWidget());
      connect(tile, &QAbstractButton::clicked, state_, [this, path] { state_->toggleViewing(path); });
    } else if (tile->stamp() != stamp) {
      tile->reload(stamp);  // written again: a retake keeps the pupil's file name
    }
    keep.insert(path, tile);
    tileList_->addWidget(tile);
  }
  tileList_->addStretch(1);
  qDeleteAll(tileByPath_);
  // Must follow the deletion: the old map still holds the pointers of the tiles just deleted, and
  // tiles() would return them.
  tileByPath_ = keep;
  stripStack_->setCurrentIndex(paths.isEmpty() ? 0 : 1);
  refreshStrip();
}

void DesktopCapturePage::refreshSide() {
  const auto& student = state_->student();
  const bool roster = student.has_value();
  freeCard_->setSelected(!roster);
  rosterCard_->setSelected(roster);
  // The roster service is optional; without one the list is empty and the card shows the
  // invitation to import a roster.
  const auto records = state_->services().roster ? state_->services().roster->students()
                                                 : QList<std::shared_ptr<const Student>>();
  if (records.isEmpty()) {
    rosterCard_->setSubtitle(QStringLiteral("导入名单，自动编号、语音叫号"));
  } else {
    // A pupil counts as photographed once a photo label is set. With 12 labels among 40 records
    // the card reads 已拍 12 / 共 40 人, unless batch progress replaces it below.
    const auto shot = std::count_if(records.begin(), records.end(),
                                    [](const auto& r) { return r->photoLabel.has_value(); });
    rosterCard_->setSubtitle(QStringLiteral("已拍 ") + QString::number(shot) +
                             QStringLiteral(" / 共 ") + QString::number(records.size()) +
                             QStringLiteral(" 人"));
  }
  // A batch of one class (or of retakes) counts that class.
  if (const QString progress = state_->batchProgress(); !progress.isEmpty()) rosterCard_->setSubtitle(progress);
  pupilCard_->setVisible(roster);
  if (roster) {
    pupilSeq_->setText(student->seqPadded());
    pupilName_->setText(student->name);
  }
  // With one camera or none there is nothing to switch to, and the state would ignore the click as
  // well.
  switchButton_->setVisible(state_->devices().size() > 1);

  const auto rows = brisquel::statsRows(state_->stats());
  // Stops at the shorter of the two lists, so a difference in length cannot index past the row
  // widgets.
  for (int i = 0; i < rows.size() && i < statRows_.size(); ++i) statRows_[i]->setValue(rows[i].second);

  instructions_->setText(
      QStringLiteral("1. 坐到镜头前，面部居中入镜\n2. 头部端正、双眼水平、光线均匀\n"
                     "3. 连续合格约 0.6 秒自动拍摄，无需点击\n") +
      (roster ? QStringLiteral("4. 语音叫号，拍完自动切换下一位学生")
              : QStringLiteral("4. 拍完离开画面，自动准备下一位")) +
      QStringLiteral("\n\n照片保存：") + photoFolderHint());
}

void DesktopCapturePage::refreshControls() {
  const bool paused = state_->autoPaused();
  pauseButton_->setText(paused ? QStringLiteral("继续自动拍摄") : QStringLiteral("暂停自动拍摄"));
  hintsButton_->setText(state_->spokenHints() ? QStringLiteral("语音提示：开") : QStringLiteral("语音提示：关"));
  // Skipping needs both a current pupil and a running batch, since only a batch has a next pupil
  // to move on to.
  skipButton_->setVisible(state_->student().has_value() && state_->batchMode());

  // The swatches: the chosen one outlined; 自定义 shows a colour of its own.
  const cv::Vec3b bg = state_->background();
  const cv::Vec3b presets[] = {kWhiteBackground, kBlueBackground, kRedBackground};
  // Index 3 is the custom swatch, which stays chosen when the background equals none of the three
  // presets.
  int chosen = 3;
  for (int i = 0; i < 3; ++i)
    if (bg == presets[i]) chosen = i;
  for (int i = 0; i < backgroundButtons_.size(); ++i) {
    // The custom swatch takes the real background only while it is the chosen one; otherwise it is
    // a neutral grey.
    const cv::Vec3b c = i < 3 ? presets[i] : (chosen == 3 ? bg : cv::Vec3b(70, 70, 70));
    // Weighted brightness from 0 to 255, with index 2 as red. White gives 255 and gets dark text;
    // the grey of 70 gives 70, below the limit of 150, and gets white text.
    const bool light = 0.299 * c[2] + 0.587 * c[1] + 0.114 * c[0] > 150;
    // Sets the check mark from the state, which also undoes the toggle Qt makes on a click:
    // pressing the swatch already in use would otherwise leave it unchecked.
    backgroundButtons_[i]->setChecked(i == chosen);
    backgroundButtons_[i]->setStyleSheet(
        QStringLiteral("QPushButton { background: rgb(%1,%2,%3); color: %4; border-radius: 8px;"
                       " border: 2px solid %5; font-size: 12px; font-weight: 600; }")
            .arg(c[2]).arg(c[1]).arg(c[0])
            .arg(light ? QStringLiteral("#202124") : QStringLiteral("white"))
            .arg(i == chosen ? QStringLiteral("#2D6CDF") : QStringLiteral("transparent")));
  }
}

// Runs in stages: pick the photos' folder, confirm the target folder, process on worker threads
// behind a progress dialog, then write the report and tell the result. An empty or cancelled
// answer in the first two ends it without a notice.
QCoro::Task<> DesktopCapturePage::batchProcess() {
  QPointer<DesktopCapturePage> self(this);
  std::optional<QString> picked;
  if (pickBatchFolder_)
    picked = pickBatchFolder_();
  else
    picked = co_await pickExistingFile(this, QStringLiteral("选择要批量处理的照片文件夹"),
                                       QStandardPaths::PicturesLocation, QString(),
                                       QStringLiteral("batchFolderDialog"), /*folder=*/true);
  // self is tested first because nothing of the page may be touched once it is gone; the other
  // tests cover a cancelled or empty choice.
  if (!self || !picked || picked->isEmpty()) co_return;
  const QString in = *picked;
  const QStringList inputs = batchInputs(in);
  if (inputs.isEmpty()) {
    showNotice(this, QStringLiteral("文件夹中没有照片：") + in, 4000);
    co_return;
  }
  // Where to write: asked, with 证件照 beside the photos' folder offered.
  BatchFolderChooser choose = batchTargetChooser_;
  if (!choose)
    choose = [](QWidget* parent, const QString& start) {
      return QFileDialog::getExistingDirectory(parent, QStringLiteral("选择证件照写入的文件夹"), start);
    };
  auto* where = new BatchTargetDialog(in, int(inputs.size()), defaultBatchOutput(in), choose, this);
  // Shared between the handler and this coroutine, so the chosen path is copied out when the
  // dialog is accepted and can be read after the wait without touching the dialog.
  auto target = std::make_shared<QString>();
  connect(where, &QDialog::accepted, where, [where, target] { *target = where->target(); });
  auto asking = awaitDialog(where);
  const int answer = co_await asking;
  if (!self || answer != QDialog::Accepted || target->isEmpty()) co_return;
  const QString out = *target;
  // mkpath also succeeds when the folder already exists, so only a folder that cannot be made ends
  // the batch here.
  if (!QDir().mkpath(out)) {
    showNotice(this, QStringLiteral("操作失败：无法创建文件夹 ") + out, 4000);
    co_return;
  }

  auto* dialog = new ProgressDialog(QStringLiteral("批量处理照片"), QStringLiteral("正在处理 %1 / %2 张"),
                                    int(inputs.size()), this);
  dialog->setObjectName("batchProgress");
  // The job below captures this pointer too, so the flag it polls stays alive until it ends, even
  // when the page and this dialog are already gone.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  connect(dialog, &ProgressDialog::cancelClicked, this, [cancel] { *cancel = true; });
  dialog->open();
  // No reviews (so no automatic capture) while the dialog covers the screen:
  // the cores go to the batch.
  const bool reviewsWerePaused = state_->reviewsPaused();
  state_->setReviewsPaused(true);

  const QPointer<ProgressDialog> progress(dialog);
  // Read here on the GUI thread and copied into the job, so the whole batch uses one colour and
  // the worker threads never read the state.
  const cv::Vec3b background = state_->background();
  auto job = QtConcurrent::run([inputs, out, background, cancel, progress] {
    return runPhotoBatch(inputs, out, background, defaultBatchWorkers(), [progress](int finished) {
      // Progress is reported from the batch's side, and widgets may be used only on the GUI
      // thread. The call is passed to the application object's thread, and the dialog is tested
      // there, where it is also destroyed.
      QMetaObject::invokeMethod(qApp, [progress, finished] {
        if (progress) progress->setDone(finished);
      });
    }, cancel.get());
  });
  const QList<BatchItem> items = co_await job;
  if (!self) co_return;
  state_->setReviewsPaused(reviewsWerePaused);
  dialog->dismiss();
  dialog->deleteLater();

  QString reportFailure;
  // A report that cannot be written does not undo the batch: the photos are already made, so the
  // reason is only added in brackets to the closing notice.
  try {
    writeFileAtomically(QDir(out).filePath(QStringLiteral("report.csv")), batchReport(items));
  } catch (const FileWriteError& e) {
    reportFailure = e.diskFull() ? diskFullMessage(QStringLiteral("报告"), e.folder()) : QStringLiteral("报告无法写入");
  }
  const auto done = std::count_if(items.begin(), items.end(), [](const BatchItem& i) { return i.done; });
  // These are a part of the finished photos, not extra ones. Of 10 items with 8 done and 2 of
  // those carrying warnings, the notice says 8 finished, 2 to check and 2 skipped.
  const auto toCheck = std::count_if(items.begin(), items.end(),
                                     [](const BatchItem& i) { return i.done && !i.warnings.isEmpty(); });
  const QString made = toCheck > 0 ? QStringLiteral("完成 %1 张，其中 %2 张需要检查").arg(done).arg(toCheck)
                                   : QStringLiteral("完成 %1 张").arg(done);
  QString text = (*cancel ? QStringLiteral("已取消：") : QString()) + made +
                 QStringLiteral("，跳过 %1 张，照片在 %2").arg(items.size() - done).arg(out);
  if (!reportFailure.isEmpty()) text += QStringLiteral("（") + reportFailure + QStringLiteral("）");
  showNotice(this, text, 8000);
}

// The state takes the new colour and redraws the swatches before it waits for the save. After a
// failed save the colour therefore stays in use, and the notice tells that it was not stored.
QCoro::Task<> DesktopCapturePage::chooseBackground(cv::Vec3b colour) {
  QPointer<DesktopCapturePage> self(this);
  QString failure;
  try {
    co_await state_->setBackground(colour);
  } catch (const std::exception& e) {
    failure = RosterService::failureMessage(e, QStringLiteral("保存失败："));
  }
  if (self && !failure.isEmpty()) showNotice(this, failure, 4000);
}

// Any way of closing other than the confirming button counts as no, and so does the page vanishing
// while the question is open.
QCoro::Task<bool> DesktopCapturePage::confirm(QString title, QString text, QString yes) {
  QPointer<DesktopCapturePage> self(this);
  auto* dialog = new RosterDialog(title, this);
  dialog->setObjectName("confirmCapture");
  auto* body = new QLabel(text, dialog);
  body->setWordWrap(true);
  dialog->body()->addWidget(body);
  dialog->addButton(QStringLiteral("取消"), false, QDialog::Rejected);
  dialog->addButton(yes, true, QDialog::Accepted);
  // While this is set the state speaks no posture hints over the open question. It must be cleared
  // on both answers, so that happens before the result is looked at.
  state_->setConfirming(true);
  const int answer = co_await awaitDialog(dialog);
  if (!self) co_return false;
  state_->setConfirming(false);
  co_return answer == QDialog::Accepted;
}

QCoro::Task<> DesktopCapturePage::deleteViewed() {
  QPointer<DesktopCapturePage> self(this);
  // A copy, not a reference: the viewed photo may change while the question is open, and the one
  // named in the question is the one to delete.
  const std::optional<QString> path = state_->viewing();
  if (!path) co_return;
  const std::optional<Student> pupil = state_->pupilOfPhoto(*path);
  const QString name = QFileInfo(*path).fileName();
  const QString text = pupil ? QStringLiteral("照片将移到回收站，%1 将重新标记为未拍。").arg(pupil->name)
                             : QStringLiteral("照片将移到回收站。");
  const bool yes = co_await confirm(QStringLiteral("删除 ") + name + QStringLiteral("？"), text,
                                    QStringLiteral("删除"));
  if (!self || !yes) co_return;
  QString failure;
  try {
    // Throws when the file is gone or cannot be moved to the recycle bin. On success the state
    // itself closes the viewer if it still shows this photo.
    co_await state_->deletePhoto(*path);
  } catch (const std::exception& e) {
    failure = RosterService::failureMessage(e, QStringLiteral("操作失败："));
  }
  if (!self) co_return;
  if (!failure.isEmpty())
    showNotice(this, failure, 4000);
  else
    showNotice(this, QStringLiteral("已删除 ") + name, 3000);
}

// A photo that belongs to no pupil cannot be retaken this way, so the click then does nothing.
// Nothing of the page is used after the wait, hence no QPointer.
QCoro::Task<> DesktopCapturePage::retakeViewed() {
  const std::optional<QString> path = state_->viewing();
  if (!path) co_return;
  const std::optional<Student> pupil = state_->pupilOfPhoto(*path);
  if (pupil) co_await state_->retake(*pupil);
}

void DesktopCapturePage::refreshCentre() {
  const auto& viewing = state_->viewing();
  if (viewing) {
    // The viewer is given its photo before it is brought to the front, so the previously viewed
    // one does not come up first.
    static_cast<PhotoViewer*>(viewer_)->show(*viewing);
    centre_->setCurrentWidget(viewer_);
  } else {
    centre_->setCurrentWidget(liveArea_);
  }
}

}  // namespace brisquel
