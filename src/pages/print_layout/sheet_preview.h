#pragma once
// The print layout's sheet preview: a spinner while the sheet is composed,
// the error in red, the composed sheet scaled to fit, or a hint.
#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace brisquel {

// The sheet preview: spinner while composing, the error in red, the sheet
// scaled to fit, or a hint.
class SheetPreviewBox : public QWidget {
  Q_OBJECT
 public:
  enum class Mode { Busy, Error, Sheet, Hint };
  explicit SheetPreviewBox(QWidget* parent = nullptr);
  void display(Mode mode, const QString& text, const QImage& sheet);
  Mode mode() const { return mode_; }
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Mode mode_ = Mode::Hint;
  QString text_;
  QImage sheet_;
  QTimer spin_;
  int angle_ = 0;
};

}  // namespace brisquel
