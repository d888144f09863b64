/*
 * Plans and writes JPEG copies of saved photos at a requested pixel size. planExport turns the
 * sources and the pupils found for them into pairs of source and target, settling names folder by
 * folder, and lists the class folders for the caller to create before anything is written.
 * exportPhotos then takes one pair at a time through decoding, cropping, scaling, encoding under
 * the size limit and an atomic write. A photo that fails along the way becomes a message in the
 * report, and the loop goes on with the next one.
 */
#include "photo/photo_export.h"

#include "models/class_code.h"
#include "photo/jpeg_density.h"
#include "platform/atomic_file.h"
#include "services/picture_size.h"
#include "services/storage_service.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

namespace brisquel {

namespace {

// Counts the whole file name: stem, counter and extension together.
constexpr int kMaxNameUnits = 80;
constexpr qint64 kMaxPhotoBytes = 200LL * 1024 * 1024;

// "712_012_张三" or "012_张三": the sequence number and the pupil's name.
std::optional<std::pair<QString, QString>> rosterParts(const QString& stem) {
  // The optional first group takes a class code only if a second number follows. "712_012_张三"
  // gives "012" and "张三", while "712_012" has nothing after its second number and so reads as
  // number "712" with the name "012".
  static const QRegularExpression roster(QStringLiteral("^(?:\\d+_)?(\\d+)_(.+)$"));
  const auto m = roster.match(stem);
  if (!m.hasMatch()) return std::nullopt;
  return std::make_pair(m.captured(1), m.captured(2));
}

// `text` cut to at most `units` code units without splitting a surrogate pair.
QString cutStem(const QString& text, qsizetype units) {
  if (text.size() <= units) return text;
  // The lower bound matters because QString::left returns the whole text for a negative length.
  QString cut = text.left(std::max<qsizetype>(0, units));
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  return cut;
}

// An empty result comes with `failure` set, and a decoded picture leaves it untouched;
// exportPhotos relies on this pairing.
cv::Mat decodePhoto(const QString& path, QString& failure) {
  const QString name = QFileInfo(path).fileName();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    failure = QStringLiteral("%1 无法读取：%2").arg(name, file.errorString());
    return {};
  }
  // Asking for one byte more than the limit shows that a file is too large without loading all of
  // it.
  const QByteArray bytes = file.read(kMaxPhotoBytes + 1);
  if (file.error() != QFileDevice::NoError) {
    failure = QStringLiteral("%1 无法读取：%2").arg(name, file.errorString());
    return {};
  }
  cv::Mat decoded;
  if (!bytes.isEmpty() && bytes.size() <= kMaxPhotoBytes) {
    const std::span<const uchar> data(reinterpret_cast<const uchar*>(bytes.constData()), size_t(bytes.size()));
    try {
      // The size check comes before imdecode, so a picture it rejects by throwing is never
      // decoded. Exceptions from either call end in the same message as an undecodable file.
      checkPictureSize(data);
      // The Mat is only a header over `bytes`, which has to outlive the call. The byte limit keeps
      // the length within int, and IMREAD_COLOR yields the 8-bit BGR that exportImage insists on.
      decoded = cv::imdecode(cv::Mat(1, int(data.size()), CV_8UC1, const_cast<uchar*>(data.data())),
                             cv::IMREAD_COLOR);
    } catch (const std::exception&) {
      decoded.release();
    }
  }
  if (decoded.empty()) failure = QStringLiteral("%1 无法读取该图片").arg(name);
  return decoded;
}

}  // namespace

const QList<ExportPreset>& exportPresets() {
  static const QList<ExportPreset> presets{
      {QStringLiteral("413 × 531（原尺寸）"), 413, 531},
      {QStringLiteral("358 × 441"), 358, 441},
      {QStringLiteral("390 × 567"), 390, 567},
      {QStringLiteral("295 × 413"), 295, 413},
  };
  return presets;
}

QStringList exportNamingLabels() {
  return {QStringLiteral("序号_姓名"), QStringLiteral("姓名"), QStringLiteral("原文件名"),
          QStringLiteral("学号"), QStringLiteral("学籍号"), QStringLiteral("身份证号")};
}

std::optional<QString> exportNumberOf(const Student& pupil, ExportNaming naming) {
  switch (naming) {
    case ExportNaming::StudentNumber: return pupil.studentNumber;
    case ExportNaming::RegistryNumber: return pupil.registryNumber;
    case ExportNaming::IdCardNumber: return pupil.idCardNumber;
    // No value means that the naming takes no number, whereas an empty string means that this
    // pupil lacks one.
    default: return std::nullopt;
  }
}

QString exportNumberWord(ExportNaming naming) {
  switch (naming) {
    case ExportNaming::StudentNumber: return QStringLiteral("学号");
    case ExportNaming::RegistryNumber: return QStringLiteral("学籍号");
    case ExportNaming::IdCardNumber: return QStringLiteral("身份证号");
    default: return {};
  }
}

QString exportClassCode(const QString& photoPath, const Student* pupil) {
  // A known pupil settles the matter even with an empty class code; the file name is then not
  // consulted.
  if (pupil) return pupil->classCode;
  static const QRegularExpression coded(QStringLiteral("^(\\d+)_\\d+_.+$"));
  const auto m = coded.match(QFileInfo(photoPath).completeBaseName());
  return m.hasMatch() ? m.captured(1) : QString();
}

ExportPlan planExport(const QStringList& sources, ExportNaming naming, bool byClass, const QString& folder,
                      const QHash<QString, Student>& pupils) {
  ExportPlan plan;
  const QString root = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
  // Per folder, the sources and their wanted names.
  QStringList subfolders;
  // The int is the index into `sources`. `subfolders` keeps the order of first appearance, which a
  // QHash does not.
  QHash<QString, QList<std::pair<int, QString>>> wanted;
  for (int i = 0; i < sources.size(); ++i) {
    const auto it = pupils.constFind(sources[i]);
    const Student* pupil = it == pupils.constEnd() ? nullptr : &*it;
    QString name;
    if (naming == ExportNaming::StudentNumber || naming == ExportNaming::RegistryNumber ||
        naming == ExportNaming::IdCardNumber) {
      const QString number = pupil ? exportNumberOf(*pupil, naming).value_or(QString()) : QString();
      if (number.isEmpty()) {
        // Skipping here leaves the index without a target, so no job is made for it below.
        plan.withoutNumber << (pupil ? pupil->name : QFileInfo(sources[i]).fileName());
        continue;
      }
      name = number + QStringLiteral(".jpg");
    } else {
      name = exportFileName(QFileInfo(sources[i]).fileName(), naming);
    }
    QString sub;
    if (byClass) {
      sub = classInWords(exportClassCode(sources[i], pupil));
      if (!sub.isEmpty()) sub = StorageService::sanitize(sub);
    }
    // Has to come before the append, because wanted[sub] creates the entry and the folder would
    // then never be listed.
    if (!wanted.contains(sub)) subfolders << sub;
    wanted[sub].append({i, name});
  }
  QHash<int, QString> targets;
  for (const QString& sub : subfolders) {
    const auto& entries = wanted[sub];
    QStringList names;
    for (const auto& e : entries) names << e.second;
    // Names are made distinct per folder, so equal names in two classes both stay without a
    // counter. The result has one name per entry in the same order, which lets k index both lists.
    const QStringList safe = resolveExportNames(names);
    const QString dir = sub.isEmpty() ? root : root + sub + QLatin1Char('/');
    if (!sub.isEmpty()) plan.folders << root + sub;
    for (qsizetype k = 0; k < entries.size(); ++k) targets.insert(entries[k].first, dir + safe[k]);
  }
  // Walking the sources again restores their order, which the grouping by folder had broken up.
  for (int i = 0; i < sources.size(); ++i)
    if (targets.contains(i)) plan.jobs << ExportJob{sources[i], targets[i]};
  return plan;
}

cv::Rect topCropRect(cv::Size picture, cv::Size target) {
  const int c = picture.width, r = picture.height;
  if (c < 1 || r < 1 || target.width < 1 || target.height < 1) return {0, 0, std::max(c, 0), std::max(r, 0)};
  // Compared in integers: c / r against w / h.
  const qint64 lhs = qint64(c) * target.height, rhs = qint64(target.width) * r;
  if (lhs > rhs) {
    // Too wide: cut the sides evenly.
    const int w = std::clamp(int(std::llround(double(r) * target.width / target.height)), 1, c);
    // For a 1000 x 1000 picture and a 413 x 531 target, w is 778 and the crop starts at x = 111.
    return {(c - w) / 2, 0, w, r};
  }
  if (lhs < rhs) {
    // Too tall: keep the top, cut the bottom.
    const int h = std::clamp(int(std::llround(double(c) * target.height / target.width)), 1, r);
    // For a 413 x 531 picture and a 358 x 441 target, h is 509, so the lowest 22 rows go.
    return {0, 0, c, h};
  }
  return {0, 0, c, r};
}

cv::Mat exportImage(const cv::Mat& image, int w, int h) {
  if (image.empty() || image.type() != CV_8UC3 || w < 1 || h < 1)
    throw std::invalid_argument("exportImage needs an 8-bit BGR image and a positive size");
  cv::Mat out;
  // The crop is a view into `image`, but the result has its own pixels, so the caller may release
  // the source afterwards.
  cv::resize(image(topCropRect(image.size(), {w, h})), out, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  return out;
}

QByteArray encodeExportJpeg(const cv::Mat& image, int quality) {
  std::vector<uchar> out;
  if (!cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, quality}))
    throw std::runtime_error("无法编码照片");
  QByteArray bytes(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
  // Set before the bytes are returned, so encodeWithinLimit measures exactly what will be written.
  setJfifDensity(bytes, kExportDpi);
  return bytes;
}

std::optional<EncodedPhoto> encodeWithinLimit(const cv::Mat& image, std::optional<int> limitKb) {
  QByteArray best = encodeExportJpeg(image, kExportBestQuality);
  if (!limitKb) return EncodedPhoto{best, kExportBestQuality};
  const qint64 limit = qint64(*limitKb) * 1024;
  if (best.size() <= limit) return EncodedPhoto{best, kExportBestQuality};
  QByteArray fitting = encodeExportJpeg(image, kExportLowestQuality);
  if (fitting.size() > limit) return std::nullopt;
  // lo always fits, hi never does.
  int lo = kExportLowestQuality, hi = kExportBestQuality;
  // Starts from 10 and 95, tries 52 first and needs at most seven encodings. It counts on the size
  // growing with the quality.
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    QByteArray bytes = encodeExportJpeg(image, mid);
    if (bytes.size() <= limit) {
      lo = mid;
      // `fitting` holds the encoding made at `lo`, so the result needs no further pass.
      fitting = std::move(bytes);
    } else {
      hi = mid;
    }
  }
  return EncodedPhoto{fitting, lo};
}

QString unreachableLimitMessage(const QString& name, int limitKb) {
  return QStringLiteral("%1 即使最低质量也超过 %2 KB").arg(name).arg(limitKb);
}

QString exportFileName(const QString& photoFileName, ExportNaming naming) {
  // Only the last extension is dropped: "a.b.png" becomes "a.b.jpg".
  const QString stem = QFileInfo(photoFileName).completeBaseName();
  const auto parts = rosterParts(stem);
  const QString ext = QStringLiteral(".jpg");
  if (parts && naming == ExportNaming::SeqName) return parts->first + QLatin1Char('_') + parts->second + ext;
  if (parts && naming == ExportNaming::Name) return parts->second + ext;
  return stem + ext;
}

QString numberedName(const QString& name, int n) {
  // A dot in first place does not start an extension, so ".jpg" is all stem.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString ext = dot > 0 ? name.mid(dot) : QString();
  const QString counter = QStringLiteral(" (%1)").arg(n);
  // With " (2)" and ".jpg" taking four units each, 72 remain for the stem.
  return cutStem(stem, kMaxNameUnits - counter.size() - ext.size()) + counter + ext;
}

QStringList resolveExportNames(const QStringList& names) {
  QStringList out;
  QSet<QString> taken;
  for (const QString& raw : names) {
    const QString safe = StorageService::sanitize(raw);
    QString name = safe;
    // Each try starts from `safe`, so counters do not pile up within one search. A counted name
    // can itself be taken: "a.jpg", "a.jpg", "a (2).jpg" end as "a.jpg", "a (2).jpg", "a (2)
    // (2).jpg".
    for (int n = 2; taken.contains(name.toLower()); ++n) name = numberedName(safe, n);
    taken.insert(name.toLower());
    out << name;
  }
  return out;
}

ExportReport exportPhotos(const QList<ExportJob>& jobs, int width, int height, std::optional<int> limitKb,
                          const std::atomic<bool>* cancel, const std::function<void(int)>& progress) {
  ExportReport report;
  for (int i = 0; i < jobs.size(); ++i) {
    if (cancel && cancel->load()) {
      // Set only when a photo was still waiting; a cancel during the last one leaves it false.
      report.cancelled = true;
      break;
    }
    const ExportJob& job = jobs[i];
    const QString name = QFileInfo(job.source).fileName();
    QString failure;
    cv::Mat decoded = decodePhoto(job.source, failure);
    if (!decoded.empty()) {
      try {
        const cv::Mat copy = exportImage(decoded, width, height);
        // Frees the full-size picture before the encodings, which may be many under a limit.
        decoded.release();
        const auto encoded = encodeWithinLimit(copy, limitKb);
        if (!encoded) {
          // Reached only with a limit set, since encodeWithinLimit always returns a photo without
          // one.
          failure = unreachableLimitMessage(name, *limitKb);
        } else {
          try {
            writeFileAtomically(job.target, encoded->bytes);
          } catch (const FileWriteError& e) {
            failure = e.diskFull() ? QStringLiteral("%1（%2）").arg(name, diskFullMessage(QStringLiteral("照片"), e.folder()))
                                   : QStringLiteral("%1 写入失败：%2").arg(name, e.reason());
          }
        }
      } catch (const std::exception& e) {
        failure = QStringLiteral("%1 导出失败：%2").arg(name, QString::fromUtf8(e.what()));
      }
    }
    // An empty message is the sole sign of success, so each failing path above has to set one.
    if (failure.isEmpty())
      ++report.written;
    else
      report.failures << failure;
    // Failed photos count as done too.
    if (progress) progress(i + 1);
  }
  return report;
}

}  // namespace brisquel
