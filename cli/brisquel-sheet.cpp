// brisquel-sheet: composes one print sheet of identity photos, the same sheet
// the print layout screen composes, and writes it as a JPEG.
//
//   brisquel-sheet [--spec 1寸|2寸|小2寸] [--paper 6寸|A4] [--screen-order] OUTPUT.jpg PHOTO...
//
// Photos are placed row by row in the order given (with --screen-order in
// the screen's order: largest path first); only as many as fit on one sheet.
#include "cli_input.h"
#include "photo/sheet_layout.h"
#include "platform/atomic_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

void say(FILE* stream, const QString& text) {
  std::fputs(text.toLocal8Bit().constData(), stream);
  std::fputc('\n', stream);
}

QString names(const QStringList& list) { return list.join(QStringLiteral(", ")); }

// Returns the code it is given, so a caller can print the help and leave in one statement: 0 on
// stdout when help was asked for, 2 on stderr for a mistake. The defaults shown are the first
// catalogue entries, the same ones main starts from, so reordering a catalogue changes both
// together.
int usage(FILE* stream, int code) {
  QStringList specs, papers;
  for (const auto& s : brisquel::specCatalogue()) specs << s.shortName();
  for (const auto& p : brisquel::paperCatalogue()) papers << p.shortName();
  say(stream, QStringLiteral(
                  "用法: brisquel-sheet [--spec 规格] [--paper 相纸] [--screen-order] OUTPUT.jpg PHOTO...\n"
                  "  --spec          证件规格: %1 (默认 %3)\n"
                  "  --paper         相纸: %2 (默认 %4)\n"
                  "  --screen-order  按排版界面的顺序放置照片（路径从大到小），默认按参数顺序")
                  .arg(names(specs), names(papers), specs.front(), papers.front()));
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  using namespace brisquel;

  Spec spec = specCatalogue().front();
  Paper paper = paperCatalogue().front();
  bool screenOrder = false;
  QStringList positional;
  const QStringList args = app.arguments().mid(1);
  for (int i = 0; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (arg == "-h" || arg == "--help") return usage(stdout, 0);
    if (arg == "--screen-order") {
      screenOrder = true;
    } else if (arg == "--spec" || arg == "--paper") {
      if (i + 1 >= args.size()) {
        say(stderr, arg + QStringLiteral(" 需要一个值"));
        return usage(stderr, 2);
      }
      // Stepping i here consumes the value, so the loop does not see it again as a positional
      // argument. In "--paper A4 out.jpg a.jpg", i moves from 0 to 1 and the next round starts at
      // out.jpg.
      const QString value = args[++i];
      if (arg == "--spec") {
        const Spec* found = findSpec(value);
        if (!found) {
          say(stderr, QStringLiteral("未知的证件规格：%1").arg(value));
          return usage(stderr, 2);
        }
        spec = *found;
      } else {
        const Paper* found = findPaper(value);
        if (!found) {
          say(stderr, QStringLiteral("未知的相纸：%1").arg(value));
          return usage(stderr, 2);
        }
        paper = *found;
      }
    } else if (arg == "--") {
      // Everything after a bare "--" is positional, which lets file names that begin with two
      // dashes through.
      positional += args.mid(i + 1);
      break;
    } else if (arg.startsWith(QLatin1String("--"))) {
      say(stderr, QStringLiteral("未知的选项：%1").arg(arg));
      return usage(stderr, 2);
    } else {
      // A name with a single leading dash also lands here; only "-h" and the double-dash forms are
      // treated as options.
      positional << arg;
    }
  }
  // The output and at least one photo are needed; the first positional argument is the output.
  if (positional.size() < 2) return usage(stderr, 2);

  const QString output = positional.takeFirst();
  QStringList photos = positional;
  // Sorting comes before the cut to one page, so it also decides which photos are left out. The
  // comparison is by character, not by number: a2.jpg comes before a10.jpg because '2' is greater
  // than '1'.
  if (screenOrder)
    std::sort(photos.begin(), photos.end(), [](const QString& a, const QString& b) { return b < a; });

  const SheetGrid grid = sheetGrid(spec, paper);
  if (grid.perPage() < 1) {
    say(stderr, QStringLiteral("当前规格超出相纸尺寸，无法排版"));
    return 1;
  }
  // With 49 places and 60 photos, placed is 49 and the notice reports 11 left over. This is not an
  // error: the sheet is still made and the exit status stays 0.
  const qsizetype placed = std::min<qsizetype>(photos.size(), grid.perPage());
  if (photos.size() > placed)
    say(stderr, QStringLiteral("一页最多排 %1 张，只放前 %1 张，其余 %2 张未排")
                    .arg(grid.perPage())
                    .arg(photos.size() - placed));

  try {
    // Runs before composing, so an unacceptable file among those that fit ends the program before
    // any output is written. Left-over photos are not checked.
    for (qsizetype i = 0; i < placed; ++i) cli::checkInputFile(photos[i]);
    const QByteArray sheet = composePage(photos, spec, paper);
    // The inner handler keeps a failed write apart from a failed composition, so the user learns
    // whether the disk or the photos are the problem.
    try {
      writeFileAtomically(output, sheet);
    } catch (const FileWriteError& e) {
      say(stderr, e.diskFull() ? diskFullMessage(QStringLiteral("排版"), e.folder())
                               : QStringLiteral("导出失败：") + QString::fromUtf8(e.what()));
      return 1;
    }
  } catch (const std::exception& e) {
    say(stderr, QStringLiteral("排版失败：") + QString::fromUtf8(e.what()));
    return 1;
  }
  say(stdout, QStringLiteral("%1：%2 × %3 px，%4 列 × %5 行，已排 %6 张")
                  .arg(QFileInfo(output).absoluteFilePath())
                  .arg(grid.paperWidth)
                  .arg(grid.paperHeight)
                  .arg(grid.cols)
                  .arg(grid.rows)
                  .arg(placed));
  return 0;
}
