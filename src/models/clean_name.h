#pragma once
// The characters a pupil's name may not carry: whatever is invisible on the
// screen but changes what is stored, spoken, sorted or written into a file
// name. Every road by which a name enters the roster passes through here.
#include <QList>
#include <QString>
#include <QStringList>

namespace brisquel {

// `name` without:
//   - control characters (U+0000–U+001F, U+007F–U+009F), NUL included;
//   - bidirectional marks, embeddings, overrides and isolates (U+200E, U+200F,
//     U+061C, U+202A–U+202E, U+2066–U+2069) and the deprecated format
//     controls U+206A–U+206F;
//   - zero-width and invisible characters: U+200B, U+200C, U+2060–U+2064,
//     U+FEFF, U+00AD (soft hyphen), U+180E, U+FFF9–U+FFFB;
//   - U+200D (zero-width joiner) unless it stands between two letters (a
//     letter or mark before it, a letter after it) of a script that joins
//     letters (Chinese characters, kana and hangul are not such letters);
//   - halves of surrogate pairs that have no other half.
// Everything else is kept as it is, white space included.
QString cleanName(const QString& name);

// The 1-based positions of the names in `names` that cleanName changes.
QList<int> namesNeedingCleaning(const QStringList& names);

// "第 3、7 行" for rows {3, 7}; at most five rows are listed, then "等 N 行".
QString rowList(const QList<int>& rows);

}  // namespace brisquel
