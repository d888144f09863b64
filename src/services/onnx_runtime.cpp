#include "services/onnx_runtime.h"

#include "platform/processor_cores.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cpu_provider_factory.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace brisquel {

Ort::Env& ortEnvironment() {
  // Never destroyed: sessions of the single services live until the process ends.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "brisquel");
  return *env;
}

namespace {

std::mutex threadsMutex;
std::optional<int> intraOpOverride;
std::optional<bool> spinningOverride;
thread_local std::optional<ModelThreads> threadShare;

}  // namespace

ModelThreads automaticModelThreads(int cores) {
  ModelThreads t;
  t.intraOp = cores >= 8 ? 4 : cores >= 6 ? 3 : 2;
  // Spinning only pays while the pool's threads never wait for a core: the
  // UI, the camera and the review worker run beside them, and whatever else
  // the machine runs. On fewer cores the spinning threads take the time the
  // working ones need (a two-core detection takes twice as long).
  t.spinning = cores >= 3 * t.intraOp;
  return t;
}

ModelThreads modelThreads() {
  ModelThreads t = automaticModelThreads(availableCores());
  std::lock_guard lock(threadsMutex);
  if (intraOpOverride) t.intraOp = *intraOpOverride;
  if (spinningOverride) t.spinning = *spinningOverride;
  return t;
}

void overrideModelThreads(std::optional<int> intraOp, std::optional<bool> spinning) {
  std::lock_guard lock(threadsMutex);
  intraOpOverride = intraOp ? std::optional<int>(std::clamp(*intraOp, 1, 64)) : std::nullopt;
  spinningOverride = spinning;
}

ModelThreadsOnThisThread::ModelThreadsOnThisThread(ModelThreads threads) : previous_(threadShare) {
  threadShare = threads;
}

ModelThreadsOnThisThread::~ModelThreadsOnThisThread() { threadShare = previous_; }

Ort::SessionOptions defaultSessionOptions() {
  return sessionOptions(threadShare ? *threadShare : modelThreads());
}

int threadsPerWorker(int workers, int cores) {
  return std::clamp(std::max(cores, 1) / std::max(workers, 1), 1, 2);
}

Ort::SessionOptions sessionOptions(ModelThreads threads) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads.intraOp);
  options.AddConfigEntry("session.intra_op.allow_spinning", threads.spinning ? "1" : "0");
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
  if (!threads.pooledMemory) {
    options.DisableCpuMemArena();
    options.DisableMemPattern();
  }
  Ort::ThrowOnError(OrtSessionOptionsAppendExecutionProvider_CPU(options, threads.pooledMemory ? 1 : 0));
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
  return createSession(modelBytes, defaultSessionOptions());
}

std::unique_ptr<Ort::Session> createSession(const std::vector<char>& modelBytes,
                                            const Ort::SessionOptions& options) {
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
