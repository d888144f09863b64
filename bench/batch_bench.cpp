// Batch benchmark: 100 photos (the test portraits, each at several sizes)
// turned into ID photos by runPhotoBatch with 1, 2 and all workers; prints
// photos per second for each and the speed-up of all workers over one.
#include "pages/desktop_capture/photo_batch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <set>
#include <thread>

using namespace brisquel;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  const QString in = dir.filePath("in");
  QDir().mkpath(in);
  const char* sources[] = {"astronaut.png", "faces/Tom_Cruise_avp_2014_4.jpg", "faces/2008_001322.jpg",
                           "faces/2009_004587.jpg", "faces/2008_002506.jpg"};
  int written = 0;
  for (int i = 0; written < 100; ++i) {
    const cv::Mat photo = cv::imread(std::string(BRISQUEL_BUILD_DIR "/third_party/testdata/") + sources[i % 5]);
    if (photo.empty()) {
      std::fprintf(stderr, "test photos missing: run scripts/setup\n");
      return 1;
    }
    const double scale = 1.0 + 0.1 * (i / 5 % 10);
    cv::Mat scaled;
    cv::resize(photo, scaled, {}, scale, scale, cv::INTER_CUBIC);
    cv::imwrite(QDir(in).filePath(QString("photo%1.jpg").arg(written++, 3, 10, QChar('0'))).toStdString(), scaled);
  }
  const QStringList inputs = batchInputs(in);
  const int all = defaultBatchWorkers();
  std::set<int> counts{1, 2, all};
  double one = 0;
  std::printf("photos: %lld, cores: %u\n", static_cast<long long>(inputs.size()), std::thread::hardware_concurrency());
  for (const int workers : counts) {
    const QString out = dir.filePath(QString("out%1").arg(workers));
    QDir().mkpath(out);
    QElapsedTimer clock;
    clock.start();
    const QList<BatchItem> items = runPhotoBatch(inputs, out, kWhiteBackground, workers);
    const double seconds = clock.nsecsElapsed() / 1e9;
    int done = 0;
    for (const BatchItem& item : items) done += item.done;
    const double rate = items.size() / seconds;
    if (workers == 1) one = rate;
    std::printf("%2d workers: %.2f photos/s (%d made, %.1f s)%s\n", workers, rate, done, seconds,
                workers == all && one > 0 ? QString("  %1 x one worker").arg(rate / one, 0, 'f', 2).toUtf8().constData() : "");
  }
  return 0;
}
