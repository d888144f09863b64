#pragma once
// Copies of saved photos for a school's register or card printer: cut to the
// wanted aspect from the top, scaled to an exact pixel size, written as JPEG
// at 300 dpi, optionally under a file-size limit, and named by a pattern.
// Plain computation and file work without widgets; it may run on any thread.
#include "models/student.h"

#include <QByteArray>
#include <QHash>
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
  SeqName,         // "012_张三.jpg"
  Name,            // "张三.jpg"
  Original,        // the photo's own file name
  StudentNumber,   // the pupil's 学号: "2023001.jpg"
  RegistryNumber,  // the pupil's 学籍号
  IdCardNumber,    // the pupil's 身份证号
};
inline constexpr int kExportNamingCount = 6;

// The labels of the naming choices, in ExportNaming order.
QStringList exportNamingLabels();

// For the namings by number: the pupil's number it takes (empty when the
// pupil has none), and its name ("学号"). None for the other namings.
std::optional<QString> exportNumberOf(const Student& pupil, ExportNaming naming);
QString exportNumberWord(ExportNaming naming);

// The class a photo belongs to, for the folder per class: the pupil's class
// code, else the code a roster photo's file name starts with
// ("712_001_张三.jpg"); empty when neither.
QString exportClassCode(const QString& photoPath, const Student* pupil);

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

// What an export will write, before anything is written.
struct ExportPlan {
  QList<ExportJob> jobs;  // in the order of `sources`
  // Folders below the chosen one that the jobs write into (one per class),
  // to be created first.
  QStringList folders;
  // Under a naming by number: the photos left out because their pupil has
  // no such number, by the pupil's name (or the file name of a photo that
  // belongs to nobody on the roster). Never given a made-up name.
  QStringList withoutNumber;
};

// The copies of `sources` in `folder`: named by `naming` (the pupil of a
// photo found in `pupils` by its path), made safe and distinct within each
// folder, and, with `byClass`, each in a sub-folder named after its class in
// words ("初二(3)班"); photos of no class stay in `folder` itself.
ExportPlan planExport(const QStringList& sources, ExportNaming naming, bool byClass, const QString& folder,
                      const QHash<QString, Student>& pupils);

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
