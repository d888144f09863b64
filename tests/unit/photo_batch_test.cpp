// The photo batch's workers on shared models, and the reduced decode of
// large photos: real models, real files in a temporary folder.
#include "photo/photo_batch.h"

#include "portrait_frames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <thread>

namespace brisquel {
namespace {

TEST(PhotoBatch, LargeJpegsAreDecodedReducedToNoLessThanTheRoadNeeds) {
  struct Case {
    cv::Size size;
    int needed, reduction;
  } cases[] = {
      {{1280, 960}, 1280, 1},   {{2559, 1900}, 1280, 1}, {{2560, 1920}, 1280, 2}, {{3000, 4000}, 1280, 2},
      {{6000, 4000}, 1280, 4},  {{12000, 9000}, 1280, 8}, {{20000, 100}, 1280, 8}, {{800, 600}, 800, 1},
      {{4000, 3000}, 4000, 1},  {{10, 10}, 6, 1},   {{10, 10}, 5, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeReduction(c.size, c.needed), c.reduction) << c.size.width << "x" << c.size.height;
    EXPECT_GE((std::max(c.size.width, c.size.height) + c.reduction - 1) / c.reduction, c.needed);
  }
}

// Four workers at once on one pair of models make, byte for byte, the
// photos one makes alone: the sessions are shared, every buffer a call
// fills is the calling thread's own. A large JPEG (decoded reduced) and a
// tilted one (levelled) are among them.
TEST(PhotoBatch, WorkersOnSharedModelsMakeWhatOneMakesAlone) {
  const cv::Mat astronaut = cv::imread(test::testPhoto("astronaut.png"));
  ASSERT_FALSE(astronaut.empty()) << "test photos missing: run scripts/setup";
  QTemporaryDir dir;
  const QString in = dir.filePath("in");
  QDir().mkpath(in);
  cv::Mat large, tilted, mirrored;
  cv::resize(astronaut, large, cv::Size(2800, 2800), 0, 0, cv::INTER_CUBIC);
  cv::warpAffine(astronaut, tilted, cv::getRotationMatrix2D(cv::Point2f(226, 120), -8, 1.0), astronaut.size(),
                 cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
  cv::flip(astronaut, mirrored, 1);
  const std::pair<const char*, cv::Mat> photos[] = {
      {"large.jpg", large}, {"tilted.png", tilted}, {"mirrored.jpg", mirrored}, {"plain.png", astronaut}};
  QStringList inputs;
  for (const auto& [name, photo] : photos) {
    inputs << QDir(in).filePath(name);
    ASSERT_TRUE(cv::imwrite(inputs.back().toStdString(), photo));
  }

  PhotoModels models;
  const auto made = [&](const QString& out, const QString& input) {
    QDir().mkpath(out);
    const BatchItem item = processPhotoFile(input, out, kWhiteBackground, models);
    EXPECT_TRUE(item.done) << item.file.toStdString() << ": " << item.reason.toStdString();
    QFile file(item.output);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  std::vector<QByteArray> alone, together(inputs.size());
  for (const QString& input : inputs) alone.push_back(made(dir.filePath("alone"), input));
  std::vector<std::thread> workers;
  for (qsizetype i = 0; i < inputs.size(); ++i)
    workers.emplace_back([&, i] { together[i] = made(dir.filePath("together%1").arg(i), inputs[i]); });
  for (std::thread& w : workers) w.join();
  for (qsizetype i = 0; i < inputs.size(); ++i) {
    EXPECT_FALSE(alone[i].isEmpty()) << inputs[i].toStdString();
    EXPECT_EQ(together[i], alone[i]) << inputs[i].toStdString();
  }
}

}  // namespace
}  // namespace brisquel
