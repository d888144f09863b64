#include "services/onnx_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cpu_provider_factory.h>

#include <atomic>
#include <chrono>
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

namespace {
std::atomic<std::int64_t> modelRunTotal{0};
}  // namespace

std::vector<Ort::Value> runModel(Ort::Session& session, const Ort::RunOptions& options,
                                 const char* const* inputNames, const Ort::Value* inputs,
                                 std::size_t inputCount, const char* const* outputNames,
                                 std::size_t outputCount) {
  const auto start = std::chrono::steady_clock::now();
  struct AddTime {
    std::chrono::steady_clock::time_point start;
    ~AddTime() {
      modelRunTotal += std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    }
  } addTime{start};
  return session.Run(options, inputNames, inputs, inputCount, outputNames, outputCount);
}

std::int64_t modelRunNanoseconds() { return modelRunTotal.load(); }

}  // namespace brisquel
