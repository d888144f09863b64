#pragma once
// The text recognizer facility: reads the text of an image file and answers
// with blocks, their lines and the lines' elements, each with its text and
// its bounding box in image pixels. The roster logic only sees this
// interface; which engine answers (and how) is the engine's business.
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

namespace brisquel {

// A box in image pixels: left < right and top < bottom for a real box.
struct TextBox {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
};

// What one character of an element could have been, as the engine weighs
// it: (text, probability) pairs, most probable first; the first is the
// character the element's text holds.
struct CharCandidates {
  QList<QPair<QString, float>> candidates;
};

// One word-like piece of a line (the engines split lines at spaces).
struct TextElement {
  QString text;
  TextBox box;
  // One entry per character of `text`, in order, when the engine tells its
  // candidates; empty when it does not.
  QList<CharCandidates> characters;
};

struct TextLine {
  QString text;
  TextBox box;
  QList<TextElement> elements;
};

struct TextBlock {
  QList<TextLine> lines;
};

// Blocks in reading order, as far as the engine knows one.
struct RecognizedText {
  QList<TextBlock> blocks;
};

// One recognizer instance, made for one or a few images and then closed.
// Instances are used by one thread at a time; they may be made and used on
// any thread but the UI thread, since recognition takes a while.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;

  // The engine's display name, for example "PP-OCRv4".
  virtual QString engineName() const = 0;

  // The text of the image file at `path`. Throws std::exception with a
  // complete message when the image cannot be read or the engine fails. An
  // image without text is no failure: it gives no blocks.
  virtual RecognizedText processImage(const QString& path) = 0;

  // Frees what the instance holds. Further processImage() calls throw;
  // closing twice is harmless.
  virtual void close() = 0;
};

// Makes a recognizer instance configured for Chinese script. May throw when
// the engine is not available.
using TextRecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;

}  // namespace brisquel
