/*
 * Turns one text into a CSV field, escaping first and quoting last.
 */
#include "models/csv_field.h"

namespace brisquel {

QString csvField(const QString& text) {
  QString t = text;
  if (!t.isEmpty() && QStringLiteral("=+-@").contains(t.front())) t.prepend(QLatin1Char('\''));
  if (!t.contains(QLatin1Char(',')) && !t.contains(QLatin1Char('"')) && !t.contains(QLatin1Char('\n')) &&
      !t.contains(QLatin1Char('\r')))
    return t;
  // Inner quotes are doubled before the outer pair is added, which must stay single.
  t.replace(QLatin1String("\""), QLatin1String("\"\""));
  return QLatin1Char('"') + t + QLatin1Char('"');
}

}  // namespace brisquel
