// Fuzzes the parsing of the update check's answer. The input is the
// Content-Type header, a line break, then the body. Whatever the server
// says, an answer that is taken names a plain version or none, an offer
// always names one, and the installer's file name built from it stays a
// plain file name.
// libFuzzer options: -max_len=65536
#include "services/update_service.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brisquel::UpdateService;
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  const qsizetype newline = input.indexOf('\n');
  const QByteArray contentType = newline < 0 ? QByteArray("application/json") : input.left(newline);
  const QByteArray body = newline < 0 ? input : input.mid(newline + 1);

  const auto info = UpdateService::parseCheckAnswer(body, contentType);
  if (!info) return 0;
  if (info->hasUpdate) require(!info->latest.isEmpty());
  if (info->latest.isEmpty()) return 0;
  require(UpdateService::isVersionText(info->latest));
  require(info->latest.size() <= 32);
  const QString name = UpdateService::installerFileName(info->latest);
  for (const QChar c : name) {
    require(c.unicode() > 0x20 && c.unicode() < 0x7F);
    require(c != QLatin1Char('/') && c != QLatin1Char('\\') && c != QLatin1Char(':'));
  }
  require(!name.contains(QLatin1String("..")));
  require(name.startsWith(QLatin1String("Brisquel-")) && name.endsWith(QLatin1String("-setup.exe")));
  return 0;
}
