/*
 * Decodes a photo upright for display, after checkPictureFile has passed it, and leaves any
 * shrinking to the image reader.
 */
#include "components/image_loading.h"

#include "services/picture_size.h"

#include <QImageReader>

#include <algorithm>
#include <cmath>

namespace brisquel {

QImage readImageAtMostWide(const QString& path, int maxWidth) {
  try {
    checkPictureFile(path);
  } catch (const std::exception&) {
    return QImage();  // shown as a broken picture
  }
  QImageReader reader(path);
  reader.setAutoTransform(true);
  QSize size = reader.size();
  if (size.isValid() && reader.transformation().testFlag(QImageIOHandler::TransformationRotate90))
    size.transpose();
  if (size.isValid() && size.width() > maxWidth) {
    // Worked out upright: a file stored 4000 by 3000 with a quarter turn counts as 3000 by 4000,
    // so a limit of 1500 gives height 2000 and a scaled size of 2000 by 1500 before the turn.
    const int height = std::max(1, int(std::lround(size.height() * double(maxWidth) / size.width())));
    // The scaled size applies before the turn.
    reader.setScaledSize(reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)
                             ? QSize(height, maxWidth)
                             : QSize(maxWidth, height));
  }
  return reader.read();
}

}  // namespace brisquel
