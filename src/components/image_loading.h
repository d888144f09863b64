#pragma once
// Reading photo files for display: turned upright by their EXIF
// orientation and decoded no wider than the screen needs.
#include <QImage>
#include <QString>

namespace brisquel {

// The image at `path`, at most `maxWidth` pixels wide (scaled while
// decoding, aspect kept); a null image when it cannot be read.
QImage readImageAtMostWide(const QString& path, int maxWidth);

}  // namespace brisquel
