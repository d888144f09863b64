#pragma once
// Small drawing units of the capture screen's side panel, and the texts of
// its statistics rows.
#include "pages/desktop_capture/ui_state.h"

#include <QList>
#include <QPair>
#include <QWidget>

namespace brisquel {

// The six statistics rows as (label, value) texts. The frame rate reads
// "0 FPS" while the camera is lost and "-" while it is not yet known.
QList<QPair<QString, QString>> statsRows(const Stats& stats);

class SectionTitle : public QWidget {
  Q_OBJECT
 public:
  explicit SectionTitle(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {240, 30}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

class SideInfoRow : public QWidget {
  Q_OBJECT
 public:
  enum class Icon { Resolution, Preview, Speed, Timer, Camera, Folder };
  SideInfoRow(Icon icon, const QString& label, QWidget* parent = nullptr);
  void setValue(const QString& value);
  QString label() const { return label_; }
  QString value() const { return value_; }
  QSize sizeHint() const override { return {240, 38}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  QString label_;
  QString value_;
};

}  // namespace brisquel
