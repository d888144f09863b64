#pragma once
// A folder of photos turned into finished ID photos, as brisquel-idphoto does
// for one: each photo framed around its largest face, on the chosen
// background. Runs on several workers at once, all on one detector and one
// pair of matting sessions, and reports per file. The workers share the
// cores the process may use: each runs its model calls on its own thread
// alone and its OpenCV work on threadsPerWorker() threads.
#include "photo/photo_processor.h"
#include "services/matting_service.h"
#include "services/scrfd_service.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

namespace brisquel {

// What became of one photo.
struct BatchItem {
  QString file;    // the input's file name
  bool done = false;
  int faces = 0;   // faces found (0 when it could not be read)
  QString reason;  // why it was skipped; empty when done
  QStringList warnings;  // what to check in a photo that was made
  QString output;  // the written photo's path when done
};

// The models a batch's workers share: their runs go on at once, each on
// the calling worker's thread (a session runs several calls at once, and
// one copy of its weights serves them all).
class PhotoModels {
 public:
  // Sessions with `threads` (kBatchModelThreads for a batch's workers).
  explicit PhotoModels(ModelThreads threads = kBatchModelThreads);
  ScrfdService& detector() { return detector_; }
  MattingService& matting() { return matting_; }
  const PhotoProcessor& processor() const { return processor_; }

 private:
  ScrfdService detector_;
  MattingService matting_;
  PhotoProcessor processor_;
};

// The photos of `folder` a batch takes: JPEG, PNG, BMP, WebP and TIFF files
// by their ending (any case), not recursive, by name.
QStringList batchInputs(const QString& folder);

// Where a batch of the photos in `folder` is written unless the operator
// says otherwise: the folder 证件照 beside it (in the same parent folder);
// inside it when it has no parent (a drive's root) or is itself 证件照.
QString defaultBatchOutput(const QString& folder);

// Turns `input` into `outputFolder`/<its base name>.jpg. Never throws: a
// photo that cannot be read, has no face, fails a check (photo_checks.h) or
// gives a blank photo is skipped with the reason; one kept with a flaw
// carries its warnings.
BatchItem processPhotoFile(const QString& input, const QString& outputFolder, cv::Vec3b background,
                           PhotoModels& models);

// Every input on `workers` workers (at least 1); `progress` is called after
// each photo (from a worker thread, serialised) with how many are finished;
// a set `cancel` stops before the next photo. Results in input order.
QList<BatchItem> runPhotoBatch(const QStringList& inputs, const QString& outputFolder,
                               cv::Vec3b background, int workers,
                               const std::function<void(int finished)>& progress = {},
                               const std::atomic<bool>* cancel = nullptr);

// The report written beside the outputs: UTF-8 CSV (with a BOM, so that
// spreadsheet programs read the Chinese), columns file, result, faces,
// reason; result is "完成" or "跳过", the reason of a photo made with
// warnings lists them ("；" between them).
QByteArray batchReport(const QList<BatchItem>& items);

// One worker for every core the process may use (availableCores()): each
// runs its model calls on its own thread.
int defaultBatchWorkers();

// The decode reduction (1, 2, 4 or 8) for a picture of `size` whose road
// needs at most `needed` pixels on the longer side: the largest that still
// leaves at least that many (JPEG decodes at 1/2, 1/4, 1/8 for far less work).
int decodeReduction(cv::Size size, int needed);

}  // namespace brisquel
