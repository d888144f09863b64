#pragma once
// Points the system's temporary folder at a fresh folder for one test.
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace brisquel::test {

class TemporaryFolder {
 public:
  TemporaryFolder() : old_(qgetenv("TMPDIR")), had_(qEnvironmentVariableIsSet("TMPDIR")) {
    qputenv("TMPDIR", dir_.path().toLocal8Bit());
  }
  ~TemporaryFolder() {
    if (had_) qputenv("TMPDIR", old_);
    else qunsetenv("TMPDIR");
  }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray old_;
  bool had_;
};

}  // namespace brisquel::test
