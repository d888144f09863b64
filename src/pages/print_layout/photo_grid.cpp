/*
 * Lays out photo tiles in a grid and paints each tile with its picture, caption and selection
 * border. PhotoGrid owns the tiles and computes columns and sizes from its width alone, using the
 * same geometry for its height and for placing them. A PhotoTile shows its CopiesStepper while it
 * is selected. Clicks on the stepper are only signalled: the number changes when setCopies() is
 * called from outside.
 */
#include "pages/print_layout/photo_grid.h"

#include "main/theme.h"
#include "platform/folders.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace brisquel {

namespace {

const QColor kOutline{0x74, 0x77, 0x7F};
const QColor kPlaceholder{0xE3, 0xE5, 0xEA};
// Height of the name strip under the picture. Painting and the stepper's position both use it, so
// they move together.
constexpr int kNameRow = 26;

// Fills the target and cuts the overhang evenly on both sides. A 400 x 600 image in a 100 x 120
// target has scale 0.25, so 400 x 480 of it is shown, starting at y = 60. The image must not be
// null, as its size is a divisor.
void drawCover(QPainter& p, const QRectF& target, const QImage& image) {
  const double s = std::max(target.width() / image.width(), target.height() / image.height());
  const QSizeF shown(target.width() / s, target.height() / s);
  const QRectF source((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2,
                      shown.width(), shown.height());
  p.drawImage(target, image, source);
}

}  // namespace

QToolButton* smallButton(QWidget* parent, const QString& text, const char* name, QSize size, const QString& style) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setFixedSize(size);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(style);
  return b;
}

// --- CopiesStepper ---

CopiesStepper::CopiesStepper(QWidget* parent) : QWidget(parent) {
  setObjectName("copiesStepper");
  setFixedSize(96, 30);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(3, 3, 3, 3);
  row->setSpacing(0);
  const QString style = QStringLiteral(
      "QToolButton { color: white; background: transparent; border: none; border-radius: 12px;"
      " font-size: 17px; font-weight: 700; }"
      "QToolButton:hover { background: rgba(255,255,255,60); }"
      "QToolButton:disabled { color: rgba(255,255,255,90); }");
  minus_ = smallButton(this, QStringLiteral("−"), "copiesMinus", {24, 24}, style);
  plus_ = smallButton(this, QStringLiteral("+"), "copiesPlus", {24, 24}, style);
  // Without focus, a click on the stepper leaves the keyboard focus where it was.
  minus_->setFocusPolicy(Qt::NoFocus);
  plus_->setFocusPolicy(Qt::NoFocus);
  count_ = new QLabel(QStringLiteral("1"), this);
  count_->setObjectName("copiesCount");
  count_->setAlignment(Qt::AlignCenter);
  count_->setStyleSheet(QStringLiteral("color: white; font-size: 14px; font-weight: 700; background: transparent;"));
  row->addWidget(minus_);
  row->addWidget(count_, 1);
  row->addWidget(plus_);
  setToolTip(QStringLiteral("这张照片印几张"));
  connect(minus_, &QAbstractButton::clicked, this, [this] { emit stepped(-1); });
  connect(plus_, &QAbstractButton::clicked, this, [this] { emit stepped(1); });
  // Brings the label to its "×1" form and disables the minus button.
  setCopies(1);
}

// Takes the number as given; PhotoTile::setCopies() raises it to at least 1 first. With minus
// disabled at 1, clicks cannot ask for fewer.
void CopiesStepper::setCopies(int copies) {
  copies_ = copies;
  count_->setText(QStringLiteral("×%1").arg(copies));
  minus_->setEnabled(copies > 1);
}

void CopiesStepper::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1F, 0x5B, 0xC6, 225));
  p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
}

// --- PhotoTile ---

PhotoTile::PhotoTile(const QString& path, const QString& caption, QWidget* parent)
    : QAbstractButton(parent), path_(path), stepper_(new CopiesStepper(this)) {
  // A path without a separator gives -1 + 1 = 0, so the whole path becomes the name.
  name_ = path.mid(path.lastIndexOf(pathSeparator()) + 1);
  caption_ = caption.isEmpty() ? name_ : caption;
  setCursor(Qt::PointingHandCursor);
  setToolTip(name_);
  // A tile starts unselected, and setSelectedTile(false) returns early then, so the stepper has to
  // be hidden here.
  stepper_->hide();
}

void PhotoTile::setSelectedTile(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  stepper_->setVisible(selected);
  update();
}

void PhotoTile::setCopies(int copies) { stepper_->setCopies(std::max(1, copies)); }

void PhotoTile::resizeEvent(QResizeEvent*) {
  // Centred at the foot of the picture, above the name.
  stepper_->move((width() - stepper_->width()) / 2, height() - kNameRow - stepper_->height() - 8);
}

void PhotoTile::setThumbnail(const QImage& image) {
  thumbnail_ = image;
  update();
}

void PhotoTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Inset by half of the 2.5 px selection pen, so the thick border stays inside the widget.
  const QRectF box = QRectF(rect()).adjusted(1.25, 1.25, -1.25, -1.25);
  QPainterPath clip;
  clip.addRoundedRect(box, 8, 8);

  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawPath(clip);
  // The clip rounds the picture's corners and must end before the border is drawn: the border
  // straddles this same path and would lose its outer half.
  p.save();
  p.setClipPath(clip);
  const QRectF picture(box.left(), box.top(), box.width(), box.height() - kNameRow);
  if (thumbnail_.isNull())
    p.fillRect(picture, kPlaceholder);
  else
    drawCover(p, picture, thumbnail_);
  p.restore();

  const QRectF nameRect(box.left() + 8, picture.bottom(), box.width() - 16, kNameRow);
  p.setFont(theme::font(12, selected_ ? QFont::DemiBold : QFont::Normal));
  p.setPen(selected_ ? theme::kPrimary : theme::kSecondaryText);
  p.drawText(nameRect, Qt::AlignCenter,
             p.fontMetrics().elidedText(caption_, Qt::ElideRight, int(nameRect.width())));

  p.setBrush(Qt::NoBrush);
  p.setPen(selected_ ? QPen(theme::kPrimary, 2.5) : QPen(kOutline, 1));
  p.drawPath(clip);
}

// --- PhotoGrid ---

PhotoGrid::PhotoGrid(QWidget* parent) : QWidget(parent) {
  // The scroll area sizes the grid by heightForWidth only when the policy says so.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Rounds the column count up, then stretches the tiles to fill the row. Width 400 leaves 376
// usable; 376 / 180 gives 3 columns, each (376 - 20) / 3 = 118.7 wide and 164.8 high. The lower
// bounds keep a very narrow grid at one column of positive width.
PhotoGrid::Geometry PhotoGrid::geometryFor(int width) const {
  constexpr double maxTile = 170, spacing = 10, padding = 12, ratio = 0.72;
  const double usable = std::max(1.0, width - 2 * padding);
  const int columns = std::max(1, int(std::ceil(usable / (maxTile + spacing))));
  const double tileWidth = (usable - spacing * (columns - 1)) / columns;
  return {columns, tileWidth, tileWidth / ratio};
}

int PhotoGrid::heightForWidth(int width) const {
  const Geometry g = geometryFor(width);
  // Division rounded up: 7 tiles in 3 columns make 3 rows.
  const int rows = int((tiles_.size() + g.columns - 1) / g.columns);
  // 24 is the padding above and below, 10 the gap between rows; both must match geometryFor() and
  // place(). Three rows at width 400 give 538.4, so 539. An empty grid is 24 high.
  return int(std::ceil(24 + rows * g.tileHeight + std::max(0, rows - 1) * 10));
}

void PhotoGrid::setTiles(const QList<PhotoTile*>& tiles) {
  // The grid owns its tiles and deletes the old ones at once. The new list must not contain any of
  // them, and the call must not come from a signal of an old tile.
  qDeleteAll(tiles_);
  tiles_ = tiles;
  for (PhotoTile* tile : tiles_) {
    tile->setParent(this);
    // setParent() hides a widget, so each tile has to be shown again.
    tile->show();
  }
  // The tile count changes the wanted height, so the layout must ask again. place() follows
  // directly because no resize event comes if the size stays the same.
  updateGeometry();
  place();
}

void PhotoGrid::resizeEvent(QResizeEvent*) { place(); }

void PhotoGrid::place() {
  const Geometry g = geometryFor(width());
  for (int i = 0; i < tiles_.size(); ++i) {
    const int column = i % g.columns, row = i / g.columns;
    // Positions are computed from the index in doubles and rounded at the end, so rounding errors
    // do not add up along a row. At width 400, tile 4 is in column 1 of row 1, at x = 140.7 and y
    // = 186.8.
    const double x = 12 + column * (g.tileWidth + 10), y = 12 + row * (g.tileHeight + 10);
    tiles_[i]->setGeometry(QRectF(x, y, g.tileWidth, g.tileHeight).toRect());
  }
}

}  // namespace brisquel
