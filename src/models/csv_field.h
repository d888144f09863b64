#pragma once
// One field of a CSV file as spreadsheet programs read it back.
#include <QString>

namespace brisquel {

// `text` as a CSV field: quoted (inner quotes doubled) when it holds a comma,
// a quote or a line break; a leading = + - @ gets a ' before it, so that a
// spreadsheet program shows the text instead of reading it as a formula.
QString csvField(const QString& text);

}  // namespace brisquel
