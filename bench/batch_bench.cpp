// Batch benchmark: 100 photos of one pupil each (crops of the test
// photos, 1000 to 3000 pixels on the longer side) turned into ID photos by runPhotoBatch with 1, 2, 4 and the default number
// of workers, each count in a child process of its own, so that its CPU
// time, page faults and peak memory are its own (wait4). Prints photos per
// second and the speed-up over one worker, CPU time and page faults per
// photo, and the memory each worker beyond the first adds.
//
//   batch_bench [--set DIR] [WORKERS…]   (the counts to run; default 1 2 4 and the
//                                         default count; --set: the photos go to DIR
//                                         and stay, for a profile of one run:
//                                         batch_bench --run WORKERS DIR/in OUT)
//   batch_bench --stages DIR   (one worker's memory stage by stage over the
//                               photos of DIR: the most each stage has
//                               resident at once beyond what it started with)
#include "bench_support.h"
#include "photo/face_review.h"
#include "photo/photo_batch.h"
#include "photo/photo_checks.h"
#include "photo/photo_road.h"
#include "platform/image_threads.h"
#include "platform/picture_blocks.h"
#include "services/picture_size.h"
#include "platform/processor_cores.h"
#include "services/scrfd_service.h"
#include "services/onnx_runtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

extern char** environ;

using namespace brisquel;

namespace {

// The child: one batch, its wall time on stdout.
int runOne(int workers, const QString& in, const QString& out) {
  const QStringList inputs = batchInputs(in);
  QDir().mkpath(out);
  QElapsedTimer clock;
  clock.start();
  const QList<BatchItem> items = runPhotoBatch(inputs, out, kWhiteBackground, workers);
  const double seconds = clock.nsecsElapsed() / 1e9;
  int done = 0;
  for (const BatchItem& item : items) done += item.done;
  std::printf("%lld %d %.4f\n", static_cast<long long>(items.size()), done, seconds);
  const BlockCache::Stats blocks = pictureBlocks().stats();
  std::fprintf(stderr, "blocks: %lld reused, %lld grown, %lld mapped, most in use %.0f MB, kept %.0f MB\n",
               static_cast<long long>(blocks.reused), static_cast<long long>(blocks.grown),
               static_cast<long long>(blocks.mapped),
               blocks.mostInUse / 1048576.0, blocks.kept / 1048576.0);
  return 0;
}

// This process's resident memory and its peak since the last reset, in kB.
long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// One worker's road, stage by stage, with every freed block handed back at
// once: what each stage has resident at its peak beyond what it started
// with, the largest over the photos.
int stages(const QString& in) {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  const ImageThreadsOnThisThread images(threadsPerWorker(1, availableCores()));
  PhotoModels models;
  struct Figures {
    double largest = 0, sum = 0;  // MB
  };
  std::map<std::string, Figures> peaks;
  std::vector<std::string> order;
  int photos = 0;
  const auto measure = [&](const std::string& name, const std::function<void()>& stage) {
    malloc_trim(0);
    const long before = statusKb("VmRSS");
    resetPeak();
    stage();
    const double mb = (statusKb("VmHWM") - before) / 1024.0;
    if (!peaks.count(name)) order.push_back(name);
    Figures& f = peaks[name];
    f.largest = std::max(f.largest, mb);
    f.sum += mb;
  };
  malloc_trim(0);
  const long start = statusKb("VmRSS");
  for (const QString& path : batchInputs(in)) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QByteArray read = file.readAll();
    const std::vector<uchar> bytes(read.begin(), read.end());
    const std::optional<cv::Size> declared = declaredPictureSize(bytes);
    if (!declared) continue;
    const int reduction = decodeReduction(*declared, std::max(PhotoProcessor::limitedSize(*declared).width,
                                                              PhotoProcessor::limitedSize(*declared).height));
    const int flags = reduction == 8   ? cv::IMREAD_REDUCED_COLOR_8
                      : reduction == 4 ? cv::IMREAD_REDUCED_COLOR_4
                      : reduction == 2 ? cv::IMREAD_REDUCED_COLOR_2
                                       : cv::IMREAD_COLOR;
    cv::Mat frame, picture, matte, refined;
    std::vector<DetectedFace> faces;
    measure("decode", [&] { frame = cv::imdecode(bytes, flags); });
    measure("detect", [&] { faces = models.detector().detectUndistorted(previewFrameOf(frame)); });
    if (faces.empty()) continue;
    const DetectedFace face = scaleFace(subjectOf(faces), double(frame.cols) / previewFrameOf(frame).cols);
    measure("size limit", [&] {
      const cv::Size limited = PhotoProcessor::limitedSize(frame.size());
      if (limited != frame.size()) cv::resize(frame, picture, limited, 0, 0, cv::INTER_AREA);
      else picture = frame.clone();
    });
    measure("matting model", [&] {
      try {
        matte = models.matting().inferRvm(picture);
      } catch (const std::exception&) {
        matte = models.matting().inferModnet(picture);  // as the road falls back
      }
    });
    measure("matte refine", [&] { refined = MattingService::refine(picture, matte); });
    matte.release();
    refined.release();
    RoadResult road;
    measure("whole road", [&] { road = processPhoto(frame, face, models.processor(), kWhiteBackground, 1.0); });
    std::optional<PhotoStage> stage;
    measure("prepare", [&] { stage = models.processor().prepareStage(picture, std::nullopt, {}, face); });
    measure("render", [&] { models.processor().render(*stage, kWhiteBackground); });
    ++photos;
  }
  malloc_trim(0);
  std::printf("%d photos, one worker; the most resident at once beyond the stage's start (MB), on the\n"
              "photo where it was largest (scratch the stage keeps made then) and on the mean photo\n", photos);
  for (const std::string& name : order)
    std::printf("  %-14s %7.1f %7.1f\n", name.c_str(), peaks[name].largest, peaks[name].sum / std::max(photos, 1));
  std::printf("kept by the worker after all photos: %.1f MB\n", (statusKb("VmRSS") - start) / 1024.0);
  return 0;
}

struct Run {
  int workers = 0;
  long long photos = 0;
  int done = 0;
  double seconds = 0;
  double cpuSeconds = 0, systemSeconds = 0;
  long faults = 0;
  long maxRssKb = 0;
};

using bench::loadAverage;

bool spawnOne(const std::string& self, int workers, const QString& in, const QString& out, Run& run) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string w = std::to_string(workers), i = in.toStdString(), o = out.toStdString();
  std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--run"),
                          const_cast<char*>(w.c_str()), const_cast<char*>(i.c_str()),
                          const_cast<char*>(o.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return false;
  }
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  run.workers = workers;
  if (std::sscanf(text.c_str(), "%lld %d %lf", &run.photos, &run.done, &run.seconds) != 3) return false;
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  run.systemSeconds = seconds(usage.ru_stime);
  run.cpuSeconds = seconds(usage.ru_utime) + run.systemSeconds;
  run.faults = usage.ru_minflt + usage.ru_majflt;
  run.maxRssKb = usage.ru_maxrss;
  return true;
}

// One person each, head and shoulders with room around them, as a school's
// photos of its pupils come: every face of the test photos that is large
// enough, cut out with its shoulders, and kept only when a photo is made of
// it at the set's smallest and largest size. Those crops, at 1000 to 3000
// pixels on the longer side (half of them mirrored), make the 100 photos.
int writePhotoSet(const QString& in, const QString& checkFolder) {
  const QString testdata = QStringLiteral(BRISQUEL_BUILD_DIR "/third_party/testdata/");
  QStringList sources = {testdata + "astronaut.png"};
  for (const QString& name : QDir(testdata + "faces").entryList({"*.jpg"}, QDir::Files, QDir::Name))
    if (name != QLatin1String("dogs.jpg")) sources << testdata + "faces/" + name;
  const auto sized = [](const cv::Mat& crop, int longer) {
    const double k = double(longer) / std::max(crop.cols, crop.rows);
    cv::Mat out;
    cv::resize(crop, out, cv::Size(), k, k, k > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
    return out;
  };
  QDir().mkpath(checkFolder);
  PhotoModels models;
  const auto makes = [&](const cv::Mat& photo) {
    const QString path = QDir(checkFolder).filePath("check.jpg");
    cv::imwrite(path.toStdString(), photo, {cv::IMWRITE_JPEG_QUALITY, 92});
    return processPhotoFile(path, checkFolder + "/out", kWhiteBackground, models).done;
  };
  QDir().mkpath(checkFolder + "/out");
  std::vector<cv::Mat> crops;
  for (const QString& source : sources) {
    const cv::Mat photo = cv::imread(source.toStdString(), cv::IMREAD_COLOR);
    if (photo.empty()) continue;
    for (const DetectedFace& face : models.detector().detectUndistorted(photo)) {
      if (face.width < 40) continue;
      // A portrait of 3 : 4 from a face height above the face to three and a
      // half below its top.
      const double h = 4.5 * face.height, w = 0.75 * h;
      const cv::Rect2d wanted(face.left + face.width / 2 - w / 2, face.top - face.height, w, h);
      const cv::Rect box = cv::Rect(wanted) & cv::Rect(0, 0, photo.cols, photo.rows);
      if (box.height < 0.8 * wanted.height || box.width < 0.6 * wanted.width) continue;
      const cv::Mat crop = photo(box).clone();
      if (makes(sized(crop, 1000)) && makes(sized(crop, 3000))) crops.push_back(crop);
    }
  }
  if (crops.empty()) {
    std::fprintf(stderr, "no usable test photos: run scripts/setup\n");
    return 0;
  }
  int written = 0;
  for (int i = 0; i < 100; ++i) {
    cv::Mat photo = sized(crops[i % crops.size()], 1000 + (i * 37 % 101) * 20);
    if (i / crops.size() % 2) cv::flip(photo, photo, 1);
    if (cv::imwrite(QDir(in).filePath(QString("photo%1.jpg").arg(i, 3, 10, QChar('0'))).toStdString(), photo,
                    {cv::IMWRITE_JPEG_QUALITY, 92}))
      ++written;
  }
  std::printf("test set: %zu single-person crops of %lld test photos, 100 photos of 1000 to 3000 px\n",
              crops.size(), static_cast<long long>(sources.size()));
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 5 && args[1] == QLatin1String("--run")) return runOne(args[2].toInt(), args[3], args[4]);
  if (args.size() == 3 && args[1] == QLatin1String("--stages")) return stages(args[2]);

  QTemporaryDir temporary;
  QString folder = temporary.path();
  if (const qsizetype set = args.indexOf(QStringLiteral("--set")); set > 0 && set + 1 < args.size())
    folder = args[set + 1];
  const QDir dir(folder);
  const QString in = dir.filePath("in");
  QDir().mkpath(in);
  const int written = writePhotoSet(in, dir.filePath("check"));
  if (written == 0) return 1;

  std::set<int> counts;
  for (int i = 1; i < argc; ++i)
    if (const int n = std::atoi(argv[i]); n > 0) counts.insert(n);
  const int cores = availableCores();
  if (counts.empty()) counts = {1, 2, 4, defaultBatchWorkers()};
  std::printf("photos: %d, cores the process may use: %d, default workers: %d\n", written, cores,
              defaultBatchWorkers());
  std::printf("workers threads  photos/s  speed-up  CPU ms/photo (system)  faults/photo  peak MB  MB/extra worker  load\n");
  const std::string self = QCoreApplication::applicationFilePath().toStdString();
  Run one;
  for (const int workers : counts) {
    Run run;
    const double load = loadAverage();
    if (!spawnOne(self, workers, in, dir.filePath(QString("out%1").arg(workers)), run)) {
      std::printf("%7d  (the run failed)\n", workers);
      continue;
    }
    if (workers == 1) one = run;
    const double rate = run.photos / run.seconds;
    const double speedUp = one.workers == 1 ? rate / (one.photos / one.seconds) : 0;
    const double extra = one.workers == 1 && workers > 1 ? (run.maxRssKb - one.maxRssKb) / 1024.0 / (workers - 1) : 0;
    std::printf("%7d %7d  %8.2f  %7.2fx  %8.0f (%4.1f %%)       %9.0f  %7.0f  %15.0f  %4.1f\n", workers,
                threadsPerWorker(workers, cores), rate, speedUp, 1000 * run.cpuSeconds / run.photos,
                100 * run.systemSeconds / std::max(run.cpuSeconds, 1e-9), double(run.faults) / run.photos,
                run.maxRssKb / 1024.0, extra, load);
    if (run.done != run.photos) std::printf("        (%d of %lld photos made)\n", run.done, run.photos);
  }
  std::printf("goals on a quiet machine of 8 cores: 4 workers >= 3.2x one; CPU per photo at 4 within 15 %% of 1;\n"
              "page faults per photo at most half of before (on this set: 901 at 1 worker, 3,001 at 4, 5,846 at 8);\n"
              "<= 60 MB per extra worker\n");
  return 0;
}
