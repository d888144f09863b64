#include "services/onnx_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cpu_provider_factory.h>

#include <stdexcept>

namespace brisquel {

Ort::Env& ortEnvironment() {
  // Never destroyed: sessions of the single services live until the process ends.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "brisquel");
  return *env;
}

Ort::SessionOptions defaultSessionOptions() {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(2);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, /*use_arena=*/1));
  return options;
}

QString assetsFolder() {
  const QString fromEnv = qEnvironmentVariable("BRISQUEL_ASSETS");
  if (!fromEnv.isEmpty()) return fromEnv;
  if (!QCoreApplication::instance()) return QStringLiteral(BRISQUEL_SOURCE_ASSETS);
  // Found once: models are loaded on several threads at once (the batch
  // workers), and the toolkit fills the cache behind applicationDirPath()
  // without a lock on first use, which corrupts the heap when two threads
  // race there.
  static const QString found = [] {
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../assets"));
    return QFileInfo(beside).isDir() ? QDir::cleanPath(beside) : QStringLiteral(BRISQUEL_SOURCE_ASSETS);
  }();
  return found;
}

std::vector<char> loadAsset(const QString& relativePath) {
  const QString path = QDir(assetsFolder()).filePath(relativePath);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(("无法加载模型文件 " + relativePath + "：" + file.errorString())
                                 .toStdString());
  const QByteArray bytes = file.readAll();
  return std::vector<char>(bytes.begin(), bytes.end());
}

std::unique_ptr<Ort::Session> createSession(const std::vector<char>& modelBytes) {
  Ort::SessionOptions options = defaultSessionOptions();
  return std::make_unique<Ort::Session>(ortEnvironment(), modelBytes.data(), modelBytes.size(),
                                        options);
}

}  // namespace brisquel
