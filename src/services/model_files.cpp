#include "services/model_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace brisquel {

namespace {

// name -> origin, from PROVENANCE.txt.
QHash<QString, QString> readProvenance(const QString& path) {
  QHash<QString, QString> origin;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return origin;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).trimmed();
    if (line.startsWith(QLatin1Char('#'))) {
      // "# rvm_mobilenetv3_fp32.onnx: absent (...)"
      const qsizetype colon = line.indexOf(QLatin1Char(':'));
      if (colon > 1) origin.insert(line.mid(1, colon - 1).trimmed(), line.mid(colon + 1).trimmed());
      continue;
    }
    const QStringList fields = line.split(QLatin1Char('\t'));
    if (fields.size() >= 3) origin.insert(fields[0], fields.mid(2).join(QLatin1Char(' ')).trimmed());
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
  const QHash<QString, QString> origin = readProvenance(dir.filePath(QStringLiteral("PROVENANCE.txt")));
  QList<ModelFile> files;
  for (const auto& [name, use] : known) {
    ModelFile file{QString::fromLatin1(name), QString::fromUtf8(use), false, {}};
    file.present = QFileInfo(dir.filePath(file.name)).isFile();
    file.provenance = origin.value(file.name);
    files << file;
  }
  return files;
}

}  // namespace brisquel
