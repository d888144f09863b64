#pragma once
// Colours and fonts shared by every screen.
#include <QColor>
#include <QFont>

namespace brisquel::theme {

// The seed colour: accent of free mode, section headings and the button
// that returns from a saved photo to the live picture.
inline const QColor kSeed{0x2D, 0x6C, 0xDF};
// Primary colour of the scheme generated from the seed (bars, selections).
inline const QColor kPrimary{0x1F, 0x5B, 0xC6};
inline const QColor kOnPrimary{Qt::white};
inline const QColor kRosterGreen{0x0F, 0x9D, 0x58};
inline const QColor kCyan{0x00, 0xE5, 0xFF};
inline const QColor kSuccess{0x4C, 0xD9, 0x64};
inline const QColor kAmber{0xFF, 0xC1, 0x07};
inline const QColor kDanger{0xE5, 0x39, 0x35};
// Text that says less than the main text: captions, hints.
inline const QColor kSecondaryText{0x44, 0x47, 0x4F};

inline QFont font(double pixelSize, QFont::Weight weight = QFont::Normal) {
  QFont f;
  f.setPixelSize(int(pixelSize));
  f.setWeight(weight);
  return f;
}

}  // namespace brisquel::theme
