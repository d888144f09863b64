/*
 * Joins a fixed table of model names with two independent sources: the disk, which decides
 * presence, and PROVENANCE.txt, which supplies origin and digest by file name. Both are read
 * afresh on each call, so a later call sees changed files.
 */
#include "services/model_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace brisquel {

namespace {

struct Recorded {
  QString origin, sha256;
};

// name -> what PROVENANCE.txt records. Only its first lines are read.
QHash<QString, Recorded> readProvenance(const QString& path) {
  QHash<QString, Recorded> origin;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return origin;
  // Bounds the work on an oversized file; a line beyond 4096 bytes continues as the next pass's
  // line.
  for (int n = 0; n < 200 && !file.atEnd(); ++n) {
    const QString line = QString::fromUtf8(file.readLine(4096)).trimmed();
    if (line.startsWith(QLatin1Char('#'))) {
      // "# rvm_mobilenetv3_fp32.onnx: absent (...)"
      const qsizetype colon = line.indexOf(QLatin1Char(':'));
      // Any comment with a colon lands here, which is harmless because only known names are looked
      // up; the digest stays empty.
      if (colon > 1) origin.insert(line.mid(1, colon - 1).trimmed(), {line.mid(colon + 1).trimmed(), {}});
      continue;
    }
    const QStringList fields = line.split(QLatin1Char('\t'));
    // Tabs inside the origin become spaces, and a repeated name replaces the earlier entry.
    if (fields.size() >= 3) origin.insert(fields[0], {fields.mid(2).join(QLatin1Char(' ')).trimmed(), fields[1]});
  }
  return origin;
}

}  // namespace

QList<ModelFile> modelFiles(const QString& modelsFolder) {
  static const std::pair<const char*, const char*> known[] = {
      {"det_500m.onnx", "人脸检测"},
      {"rvm_mobilenetv3_fp32.onnx", "抠图（首选）"},
      {"modnet_int8.onnx", "抠图（备用）"},
      {"ch_PP-OCRv4_det_infer.onnx", "名单识别：文字检测"},
      {"ch_PP-OCRv4_rec_infer.onnx", "名单识别：文字识别"},
      {"ch_ppocr_mobile_v2.0_cls_infer.onnx", "名单识别：方向分类"},
      {"ppocr_keys_v1.txt", "名单识别：字表"},
  };
  const QDir dir(modelsFolder);
  const QHash<QString, Recorded> origin = readProvenance(dir.filePath(QStringLiteral("PROVENANCE.txt")));
  QList<ModelFile> files;
  for (const auto& [name, use] : known) {
    ModelFile file{QString::fromLatin1(name), QString::fromUtf8(use), false, {}};
    file.present = QFileInfo(dir.filePath(file.name)).isFile();
    // An unrecorded name yields empty strings, so standIn stays false.
    const Recorded recorded = origin.value(file.name);
    file.provenance = recorded.origin;
    file.sha256 = recorded.sha256;
    file.standIn = file.provenance.startsWith(QStringLiteral("stand-in"), Qt::CaseInsensitive);
    files << file;
  }
  return files;
}

}  // namespace brisquel
