// brisquel-capture-clip FOLDER [WIDTH HEIGHT]: writes a folder of camera
// frames for a station whose capture screen is WIDTH x HEIGHT (default
// 1366 x 768): two seconds of a pupil where the guide invites her, then one
// and a half seconds of an empty chair. Played as the camera (BRISQUEL_CAMERA),
// it makes the station shoot once by itself. Used where the test programs
// cannot run (the Windows program under Wine).
#include "pages/desktop_capture/desktop_capture_page.h"
#include "photo/photo_road.h"
#include "services/roster_service.h"
#include "services/tts_service.h"

#include "fake_speech.h"
#include "portrait_frames.h"
#include "scripted_camera.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>

using namespace brisquel;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication toolkit(argc, argv);
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: brisquel-capture-clip FOLDER [WIDTH HEIGHT]\n");
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QSize page = argc == 4 ? QSize(std::atoi(argv[2]), std::atoi(argv[3])) : QSize(1366, 768);

  // The live area of a capture screen of that size, as laid out.
  QTemporaryDir home;
  RosterService roster([&] { return home.path(); });
  QStringList speech;
  TtsService tts(std::make_unique<test::FakeSpeechEngine>(&speech));
  CaptureServices services = CaptureServices::defaults();
  services.roster = &roster;
  services.tts = &tts;
  QSizeF view;
  {
    DesktopCapturePage probe(std::make_shared<test::ScriptedProvider>(std::set<int>{}), nullptr, services);
    probe.resize(page);
    probe.show();
    QTest::qWait(50);
    view = QSizeF(probe.liveArea()->size());
  }

  const auto sitter = test::cutSitter("astronaut.png");
  if (!sitter) {
    std::fprintf(stderr, "no face in astronaut.png (run scripts/setup)\n");
    return 1;
  }
  const CaptureGeometry g = CaptureGeometry::of(cv::Size2d(640, 360), guideCropFor(view.width(), view.height()), 1280);
  const HeadSpan invited = headFramedBy(targetCrop(g));
  const cv::Mat pupil =
      test::poseFrame(*sitter, cv::Size(1280, 720), {invited.crown * 2, invited.chin * 2, invited.centreX * 2}, false);
  const cv::Mat chair(720, 1280, CV_8UC3, cv::Scalar(170, 165, 160));
  QDir().mkpath(folder);
  int n = 0;
  for (int i = 0; i < 60 + 45; ++i) {
    const QString file = QStringLiteral("%1/%2.jpg").arg(folder).arg(n++, 4, 10, QChar('0'));
    if (!cv::imwrite(file.toStdString(), i < 60 ? pupil : chair)) return 1;
  }
  std::printf("%d frames for a live area of %g x %g in %s\n", n, view.width(), view.height(), argv[1]);
  return 0;
}
