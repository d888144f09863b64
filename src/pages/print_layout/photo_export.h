#pragma once
// Copies of saved photos for a school's register or card printer: cut to the
// wanted aspect from the top, scaled to an exact pixel size, written as JPEG
// at 300 dpi, optionally under a file-size limit, and named by a pattern.
// Plain computation and file work without widgets; it may run on any thread.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <atomic>
#include <functional>
#include <optional>

namespace brisquel {

// One pixel size offered by the export dialog.
struct ExportPreset {
  QString label;
  int width = 0;
  int height = 0;
};

// The fixed sizes in the order they are offered; the first is the station's own.
const QList<ExportPreset>& exportPresets();

inline constexpr int kExportMinSide = 1;
inline constexpr int kExportMaxSide = 4000;
inline constexpr int kExportDpi = 300;
inline constexpr int kExportBestQuality = 95;
inline constexpr int kExportLowestQuality = 10;

enum class ExportNaming {
  SeqName,   // "012_张三.jpg"
  Name,      // "张三.jpg"
  Original,  // the photo's own file name
};

// The labels of the naming choices, in ExportNaming order.
QStringList exportNamingLabels();

// The part of a picture of size `picture` that has the aspect of `target`:
// the full width or height, whichever is too short to cut; the top is kept
// (the bottom is cut) and the sides are cut evenly, an odd pixel on the right.
cv::Rect topCropRect(cv::Size picture, cv::Size target);

// `image` (8-bit BGR) cut by topCropRect and scaled to exactly w x h with
// INTER_AREA.
cv::Mat exportImage(const cv::Mat& image, int w, int h);

// The image as JPEG at `quality`, 300 dpi.
QByteArray encodeExportJpeg(const cv::Mat& image, int quality);

struct EncodedPhoto {
  QByteArray bytes;
  int quality = 0;
};

// Without a limit: quality 95. With a limit in KB (1024 bytes): the highest
// quality from 10 to 95 whose file is at most the limit, found by bisection;
// none when even quality 10 is larger.
std::optional<EncodedPhoto> encodeWithinLimit(const cv::Mat& image, std::optional<int> limitKb);

// "<name> 即使最低质量也超过 N KB".
QString unreachableLimitMessage(const QString& name, int limitKb);

// The file name a photo gets under `naming`, before it is made safe.
// "<code>_<seq>_<name>" and "<seq>_<name>" are roster photos; any other photo
// keeps its own name under every pattern. Always ends in ".jpg".
QString exportFileName(const QString& photoFileName, ExportNaming naming);

// `name` with " (n)" before its extension, shortened at the end of the stem
// so that it stays within 80 UTF-16 code units.
QString numberedName(const QString& name, int n);

// The names made safe (StorageService::sanitize) and distinct, letters
// compared without case: the second of two equal names gets " (2)", the
// third " (3)", and so on.
QStringList resolveExportNames(const QStringList& names);

struct ExportJob {
  QString source;  // full path of the saved photo
  QString target;  // full path of the copy
};

struct ExportReport {
  int written = 0;
  QStringList failures;  // one message per photo not written
  bool cancelled = false;
};

// Writes the copies one photo at a time. `cancel` is looked at before each
// photo, so a cancel stops after the photo being written; `progress` gets
// the number of photos done after each. A photo that cannot be read,
// decoded, brought under the limit or written is reported and skipped.
ExportReport exportPhotos(const QList<ExportJob>& jobs, int width, int height, std::optional<int> limitKb,
                          const std::atomic<bool>* cancel = nullptr,
                          const std::function<void(int)>& progress = {});

}  // namespace brisquel
