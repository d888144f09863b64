// Window sizing, frame-rate smoothing and the statistics texts.
#include "main/window_options.h"
#include "pages/desktop_capture/cover_painter.h"
#include "pages/desktop_capture/side_panel.h"
#include "pages/desktop_capture/ui_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisquel {
namespace {

// The work area wins when it is given, and the full display size is used only when there is none.
// A work area of 0 by 0 counts as given but unusable, so it leads to 1280 by 760, not to the valid
// 1920 by 1080 beside it.
TEST(WindowSize, FallbacksAndDisplaySizes) {
  // NaN compares false with everything, so a test for width <= 0 alone would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<std::optional<DisplayInfo>()> query;
    QSizeF expected;
  };
  const Case cases[] = {
      {"work area", [] { return DisplayInfo{QSizeF(1920, 1040), QSizeF(1920, 1080)}; },
       QSizeF(1920, 1040)},
      {"no separate work area", [] { return DisplayInfo{std::nullopt, QSizeF(1600, 900)}; },
       QSizeF(1600, 900)},
      {"zero work area", [] { return DisplayInfo{QSizeF(0, 0), QSizeF(1920, 1080)}; },
       QSizeF(1280, 760)},
      {"no display", [] { return std::optional<DisplayInfo>(); }, QSizeF(1280, 760)},
      {"query throws", []() -> std::optional<DisplayInfo> { throw std::runtime_error("x"); },
       QSizeF(1280, 760)},
      {"NaN width", [nan] { return DisplayInfo{QSizeF(nan, 900), QSizeF()}; }, QSizeF(1280, 760)},
      {"negative height", [] { return DisplayInfo{QSizeF(800, -1), QSizeF()}; }, QSizeF(1280, 760)},
  };
  for (const auto& c : cases) EXPECT_EQ(initialWindowSize(c.query), c.expected) << c.name;
  const auto options = windowOptionsFor(QSizeF(1280, 760));
  EXPECT_EQ(options.minimumSize, QSizeF(900, 620));
  EXPECT_EQ(options.title, QStringLiteral("Brisquel"));
  EXPECT_TRUE(options.center);
}

// The first full second sets the rate directly: 29 + 1 frames in 1000 ms give 30. The next second
// holds 19 + 1 = 20 frames, and the mean of 30 and 20 is 25.
TEST(FpsMeter, FirstSecondThenSmoothed) {
  FpsMeter meter(0);
  EXPECT_FALSE(meter.add(29, 999)) << "no update before one second";
  EXPECT_TRUE(meter.add(1, 1000));
  EXPECT_DOUBLE_EQ(meter.fps(), 30.0);
  EXPECT_FALSE(meter.add(19, 1500));
  EXPECT_TRUE(meter.add(1, 2000));
  EXPECT_DOUBLE_EQ(meter.fps(), 25.0);
}

TEST(StatsRows, TextsAndRounding) {
  // Unmeasured values show a dash, while a count of zero is a real value and shows as 0.
  const auto empty = statsRows(Stats{});
  ASSERT_EQ(empty.size(), 6);
  const QStringList labels = {"采集分辨率", "预览分辨率", "实时帧率", "审查耗时", "本次拍摄", "文件夹累计"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(empty[i].first, labels[i]);
  EXPECT_EQ(empty[0].second, "-");
  EXPECT_EQ(empty[2].second, "-");
  EXPECT_EQ(empty[4].second, "0 张");

  const auto rows = statsRows(Stats{1280, 720, 640, 360, 12.5, 19.4, 3, 42});
  EXPECT_EQ(rows[0].second, "1280×720");
  EXPECT_EQ(rows[1].second, "640×360");
  // Rounding halves to even would give 12 here.
  EXPECT_EQ(rows[2].second, "13 FPS") << "halves round away from zero";
  EXPECT_EQ(rows[3].second, "19 ms");
  EXPECT_EQ(rows[4].second, "3 张");
  EXPECT_EQ(rows[5].second, "42 张");
}

TEST(CoverFit, SixForty360InEightHundredSquare) {
  // Covering takes the larger of 800/640 = 1.25 and 800/360 = 2.22. The width becomes 1422.2, so
  // (800 - 1422.2) / 2 = -311.1 is cut off each side.
  const CoverFit fit = CoverFit::of(800, 800, 640, 360);
  EXPECT_NEAR(fit.scale, 2.2222222, 1e-6);
  EXPECT_NEAR(fit.offsetX, -311.1111, 1e-3);
  EXPECT_NEAR(fit.offsetY, 0, 1e-9);
  EXPECT_NEAR(fit.map(320, 0).x(), 400, 1e-9);
}

TEST(UiStateRecord, CopyWithKeepsSavedName) {
  UiState s = UiState::idleState();
  s.savedName = QStringLiteral("a.jpg");
  // Fields not named in the braces keep the values of s, hence the saved name survives.
  const UiState next = s.copyWith({.processing = true, .status = QStringLiteral("正在拍摄…")});
  EXPECT_TRUE(next.processing);
  EXPECT_FALSE(next.starting);
  EXPECT_EQ(next.status, QStringLiteral("正在拍摄…"));
  EXPECT_EQ(next.savedName, QStringLiteral("a.jpg"));
  EXPECT_TRUE(UiState::startingState().starting);
}

}  // namespace
}  // namespace brisquel
