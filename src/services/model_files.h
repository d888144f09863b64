#pragma once
// The model files the station looks for in its assets folder, whether each
// is there, and where it came from (the PROVENANCE.txt that scripts/setup
// writes beside them: name<TAB>SHA-256<TAB>origin, "# name: note" for a
// file left out).
#include <QList>
#include <QString>

namespace brisquel {

struct ModelFile {
  QString name;        // e.g. "det_500m.onnx"
  QString use;         // what the station does with it, e.g. "人脸检测"
  bool present = false;
  QString provenance;  // the origin recorded for it; empty when none is
  QString sha256;      // the digest recorded for it; empty when none is
  // A stand-in (a smaller model wrapped to this file's contract), not the
  // model itself: it works, with plainer results.
  bool standIn = false;
};

// Every model file of the station in `modelsFolder`, in a fixed order.
QList<ModelFile> modelFiles(const QString& modelsFolder);

}  // namespace brisquel
