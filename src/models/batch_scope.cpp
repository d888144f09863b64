/*
 * Builds the texts for a class label and a finished batch.
 */
#include "models/batch_scope.h"

#include "models/class_code.h"

namespace brisquel {

QString classWords(const QString& code) {
  const QString words = classInWords(code);
  if (!words.isEmpty()) return words;
  return code.isEmpty() ? QStringLiteral("未分班") : code;
}

QString batchEndWords(const BatchScope& scope) {
  // Tested first, so a retake batch of one class does not name the class.
  if (scope.retake) return QStringLiteral("需要重拍的学生已全部拍完");
  if (scope.classCode) return classWords(*scope.classCode) + QStringLiteral("全部拍摄完成");
  return QStringLiteral("名单全部拍摄完成");
}

}  // namespace brisquel
