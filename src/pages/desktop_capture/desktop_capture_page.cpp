#include "pages/desktop_capture/desktop_capture_page.h"

#include "components/app_title_bar.h"
#include "main/theme.h"
#include "pages/desktop_capture/bottom_panel.h"
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/desktop_capture_page_state.h"
#include "pages/desktop_capture/side_panel.h"
#include "services/tts_service.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace brisquel {
namespace {

// The live area: the cover-fitted preview with the bottom panel over it.
// Its size is the view size handed to the photo pipeline.
class LiveArea : public QWidget {
 public:
  LiveArea(DesktopCapturePageState* state, QWidget* parent) : QWidget(parent), state_(state) {
    cover_ = new CoverPainter(state, this);
    bottom_ = new BottomPanel(state, this);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    cover_->setGeometry(rect());
    const int panelH = std::min(height(), 150);
    bottom_->setGeometry(0, height() - panelH, width(), panelH);
    state_->setViewSize(e->size().width(), e->size().height());
  }

 private:
  DesktopCapturePageState* state_;
  CoverPainter* cover_;
  BottomPanel* bottom_;
};

QWidget* column(QWidget* parent, int width, const QColor& colour) {
  auto* w = new QWidget(parent);
  w->setFixedWidth(width);
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, colour);
  pal.setColor(QPalette::WindowText, Qt::white);
  w->setPalette(pal);
  return w;
}

}  // namespace

DesktopCapturePage::DesktopCapturePage(std::shared_ptr<CameraProvider> cameras,
                                       WindowManager* windows, QWidget* parent)
    : QWidget(parent), state_(new DesktopCapturePageState(std::move(cameras), this)) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->addWidget(new AppTitleBar(QStringLiteral("Brisquel"), windows, false, {}, this));

  auto* body = new QHBoxLayout();
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(0);
  page->addLayout(body, 1);

  // Left: the thumbnail strip.
  QWidget* strip = column(this, 126, QColor(0x10, 0x10, 0x12));
  auto* stripLayout = new QVBoxLayout(strip);
  stripLayout->setContentsMargins(10, 12, 10, 12);
  auto* heading = new QLabel(QStringLiteral("已拍照片 0"), strip);
  heading->setFont(theme::font(14, QFont::Bold));
  stripLayout->addWidget(heading);
  auto* empty = new QLabel(QStringLiteral("拍过的照片\n会显示在这里"), strip);
  empty->setAlignment(Qt::AlignCenter);
  empty->setStyleSheet(QStringLiteral("color: rgba(255,255,255,120);"));
  stripLayout->addWidget(empty, 1);
  body->addWidget(strip);

  // Centre: the live area.
  liveArea_ = new LiveArea(state_, this);
  body->addWidget(liveArea_, 1);

  // Right: the side panel.
  QWidget* side = column(this, 280, QColor(0x16, 0x17, 0x1A));
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(side);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* content = new QWidget(scroll);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(14, 14, 14, 14);
  contentLayout->setSpacing(8);
  contentLayout->addWidget(new SectionTitle(QStringLiteral("拍照设置"), content));
  const SideInfoRow::Icon icons[] = {SideInfoRow::Icon::Resolution, SideInfoRow::Icon::Preview,
                                     SideInfoRow::Icon::Speed,      SideInfoRow::Icon::Timer,
                                     SideInfoRow::Icon::Camera,     SideInfoRow::Icon::Folder};
  const auto rows = brisquel::statsRows(Stats{});
  for (int i = 0; i < rows.size(); ++i) {
    auto* row = new SideInfoRow(icons[i], rows[i].first, content);
    row->setValue(rows[i].second);
    statRows_.append(row);
    contentLayout->addWidget(row);
  }
  contentLayout->addStretch(1);
  scroll->setWidget(content);
  sideLayout->addWidget(scroll, 1);
  auto* footer = new QLabel(QStringLiteral("遇到问题请及时反馈，我们将尽快恢复及更新！"), side);
  footer->setAlignment(Qt::AlignCenter);
  footer->setFont(theme::font(11));
  footer->setStyleSheet(QStringLiteral("color: rgba(255,255,255,110); padding: 8px;"));
  sideLayout->addWidget(footer);
  body->addWidget(side);

  connect(state_, &DesktopCapturePageState::statsChanged, this, &DesktopCapturePage::refreshStats);
  state_->init();
}

DesktopCapturePage::~DesktopCapturePage() {
  state_->dispose();
  TtsService::instance().stop();
}

void DesktopCapturePage::refreshStats() {
  const auto rows = brisquel::statsRows(state_->stats());
  for (int i = 0; i < rows.size() && i < statRows_.size(); ++i) statRows_[i]->setValue(rows[i].second);
}

}  // namespace brisquel
