/*
 * Builds spreadsheet data in memory and writes it to disk in a last step. For .xlsx, writeXlsx
 * turns the rows into XML parts, collects the shared strings across the sheets as it goes, and
 * hands the parts to writeZip. Text for .csv passes through encoded, and a BIFF stream through
 * compoundFile; both return bytes that writeBytes can store. No state is kept between calls, and
 * the writers report failure by returning false, not by throwing.
 */
#pragma once
// Spreadsheet files written by the tests: .xlsx packages zipped from XML
// with minizip, and .csv files in a chosen encoding and separator.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringEncoder>
#include <QStringList>
#include <zip.h>

#include <algorithm>
#include <utility>

namespace brisquel::test {

struct XlsxSheet {
  QString name = QStringLiteral("Sheet1");
  // Position is address: rows[0][0] becomes A1 and rows[2][1] becomes B3. An empty string or an
  // empty row writes nothing but still takes up its place.
  QList<QStringList> rows;
  bool hidden = false;
  // Text cells as inline strings instead of shared ones.
  bool inlineStrings = false;
  // Cell ranges merged over the heading, such as "A1:C1".
  QStringList merged;
};

inline QString xmlEscaped(const QString& s) { return s.toHtmlEscaped(); }

// Turns a zero-based column into letters. The letters count from 1 to 26 with no zero digit, hence
// the column + 1 at the start and the c - 1 in each step. Column 25 gives Z; column 26 starts with
// c = 27, puts down A, goes on with c = 1 and puts A before it, giving AA.
inline QString columnName(int column) {
  QString name;
  for (int c = column + 1; c > 0; c = (c - 1) / 26) name.prepend(QChar('A' + (c - 1) % 26));
  return name;
}

// Writes the parts of `files` (path in the package, content) into a zip.
inline bool writeZip(const QString& path, const QList<std::pair<QString, QByteArray>>& files) {
  zipFile zip = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const auto& [name, bytes] : files) {
    zip_fileinfo info{};
    // The && chain stops at the first failing call, so nothing is written into an entry that did
    // not open. The size is passed as unsigned, so a part must stay below 4 GiB.
    ok = zipOpenNewFileInZip64(zip, name.toUtf8().constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                               Z_DEFAULT_COMPRESSION, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, bytes.constData(), unsigned(bytes.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
    if (!ok) break;
  }
  // zipClose stands before ok so that it runs even after a failed part: it writes the central
  // directory and frees the handle.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// A workbook of `sheets`, in order. Numbers are written as numbers, every
// other text as a shared (or inline) string.
inline bool writeXlsx(const QString& path, const QList<XlsxSheet>& sheets) {
  // One table for the whole workbook. A cell stores its string's index here, so entries may be
  // appended but never moved.
  QStringList shared;
  QList<std::pair<QString, QByteArray>> files;
  QString workbook = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>");
  QString rels = QStringLiteral(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">");
  for (int i = 0; i < sheets.size(); ++i) {
    const XlsxSheet& sheet = sheets[i];
    // The r:id is the link to the part: it must equal the Id written to rels below for the same i.
    workbook += QStringLiteral("<sheet name=\"%1\" sheetId=\"%2\" r:id=\"rId%2\"%3/>")
                    .arg(xmlEscaped(sheet.name))
                    .arg(i + 1)
                    .arg(sheet.hidden ? QStringLiteral(" state=\"hidden\"") : QString());
    // Sheets are stored in reverse file order, so only the relationships
    // can tell which part is which.
    const QString part = QStringLiteral("worksheets/sheet%1.xml").arg(sheets.size() - i);
    // With two sheets, rId1 points at sheet2.xml and rId2 at sheet1.xml. The target is relative to
    // the xl folder, which is why the package path adds that prefix later.
    rels += QStringLiteral(
                "<Relationship Id=\"rId%1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "relationships/worksheet\" Target=\"%2\"/>")
                .arg(i + 1)
                .arg(part);
    QString xml = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>");
    for (int r = 0; r < sheet.rows.size(); ++r) {
      // Skipped rows leave a gap in the numbering and don't shift the rows after them, because
      // each row carries its own number.
      if (sheet.rows[r].isEmpty()) continue;
      xml += QStringLiteral("<row r=\"%1\">").arg(r + 1);
      for (int c = 0; c < sheet.rows[r].size(); ++c) {
        const QString& text = sheet.rows[r][c];
        if (text.isEmpty()) continue;
        const QString ref = columnName(c) + QString::number(r + 1);
        bool number = false;
        text.toDouble(&number);
        if (number)
          xml += QStringLiteral("<c r=\"%1\"><v>%2</v></c>").arg(ref, text);
        else if (sheet.inlineStrings)
          xml += QStringLiteral("<c r=\"%1\" t=\"inlineStr\"><is><t>%2</t></is></c>").arg(ref, xmlEscaped(text));
        else {
          // A repeated text reuses its first index, also across sheets: the cells a, b, a store 0,
          // 1, 0.
          qsizetype index = shared.indexOf(text);
          if (index < 0) {
            index = shared.size();
            shared.append(text);
          }
          xml += QStringLiteral("<c r=\"%1\" t=\"s\"><v>%2</v></c>").arg(ref).arg(index);
        }
      }
      xml += QStringLiteral("</row>");
    }
    xml += QStringLiteral("</sheetData>");
    // The format wants the merged ranges after the cell data, and no mergeCells element at all
    // when there are none.
    if (!sheet.merged.isEmpty()) {
      xml += QStringLiteral("<mergeCells count=\"%1\">").arg(sheet.merged.size());
      for (const QString& range : sheet.merged) xml += QStringLiteral("<mergeCell ref=\"%1\"/>").arg(range);
      xml += QStringLiteral("</mergeCells>");
    }
    xml += QStringLiteral("</worksheet>");
    files.append({QStringLiteral("xl/") + part, xml.toUtf8()});
  }
  workbook += QStringLiteral("</sheets></workbook>");
  rels += QStringLiteral(
      "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
  // Built after the loop, because the table is complete once the last sheet has been walked.
  QString strings = QStringLiteral(
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"%1\">")
                        .arg(shared.size());
  // Without xml:space, a reader may drop leading and trailing blanks of a text.
  for (const QString& s : shared) strings += QStringLiteral("<si><t xml:space=\"preserve\">%1</t></si>").arg(xmlEscaped(s));
  strings += QStringLiteral("</sst>");
  // Each prepend pushes the earlier ones back, so the package starts with the content types, then
  // the workbook, its relationships, the strings and the sheets.
  files.prepend({QStringLiteral("xl/sharedStrings.xml"), strings.toUtf8()});
  files.prepend({QStringLiteral("xl/_rels/workbook.xml.rels"), rels.toUtf8()});
  files.prepend({QStringLiteral("xl/workbook.xml"), workbook.toUtf8()});
  files.prepend({QStringLiteral("[Content_Types].xml"),
                 QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
                            "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>")});
  return writeZip(path, files);
}

enum class TextEncoding { Utf8, Utf8Bom, Utf16LeBom, Utf16BeBom, Gbk };

// The byte order marks are added by hand, since QStringEncoder writes none unless told to. The Gbk
// case encodes as GB18030, which extends GBK with longer codes for characters GBK lacks.
inline QByteArray encoded(const QString& text, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8: return text.toUtf8();
    case TextEncoding::Utf8Bom: return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    case TextEncoding::Utf16LeBom: {
      QStringEncoder encoder(QStringEncoder::Utf16LE);
      return QByteArray("\xFF\xFE") + QByteArray(encoder.encode(text));
    }
    case TextEncoding::Utf16BeBom: {
      QStringEncoder encoder(QStringEncoder::Utf16BE);
      return QByteArray("\xFE\xFF") + QByteArray(encoder.encode(text));
    }
    case TextEncoding::Gbk: {
      QStringEncoder encoder("GB18030");
      return encoder.encode(text);
    }
  }
  return {};
}

// One BIFF record: type, length, data.
inline QByteArray biffRecord(quint16 type, const QByteArray& data) {
  QByteArray r;
  // Both fields are little-endian, so type 0x00E1 is stored as E1 00. The length has 16 bits, so
  // data must not exceed 65535 bytes.
  r.append(char(type & 0xFF)).append(char(type >> 8));
  r.append(char(data.size() & 0xFF)).append(char(data.size() >> 8));
  return r + data;
}

// A compound file (version 3, 512-byte sectors) holding one stream named
// "Workbook" with `stream` in it, stored in ordinary sectors (padded to the
// 4096 bytes below which the mini stream would take it).
inline QByteArray compoundFile(QByteArray stream) {
  while (stream.size() < 4096) stream += biffRecord(0x00E1, QByteArray(std::min<qsizetype>(4096 - stream.size(), 2000), '\0'));
  auto put32 = [](QByteArray& b, qsizetype at, quint32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  auto put16 = [](QByteArray& b, qsizetype at, quint16 v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
  };
  // Rounds up to whole sectors. An empty stream is padded to 2004, 4008 and then 4100 bytes, and
  // (4100 + 511) / 512 gives 9.
  const quint32 streamSectors = quint32((stream.size() + 511) / 512);
  QByteArray header(512, '\0');
  header.replace(0, 8, QByteArray("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  put16(header, 0x18, 0x3E);
  put16(header, 0x1A, 3);
  put16(header, 0x1C, 0xFFFE);
  // Sector size as a power of two: 1 << 9 is 512.
  put16(header, 0x1E, 9);
  put16(header, 0x20, 6);
  put32(header, 0x2C, 1);           // one FAT sector
  put32(header, 0x30, 1);           // the directory in sector 1
  put32(header, 0x38, 4096);        // mini stream cut-off
  put32(header, 0x3C, 0xFFFFFFFE);  // no mini FAT
  put32(header, 0x44, 0xFFFFFFFE);  // no DIFAT sectors
  for (int i = 0; i < 109; ++i) put32(header, 0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  // One FAT sector holds 128 entries, and the FAT and the directory take two, so the stream may
  // fill at most 126 sectors, or 64512 bytes. The 0xFF fill marks unused entries as free.
  QByteArray fat(512, '\xFF');
  put32(fat, 0, 0xFFFFFFFD);
  put32(fat, 4, 0xFFFFFFFE);
  // Links each stream sector to the next, starting at sector 2: nine sectors run from 2 to 10, and
  // entry 10 holds the end mark.
  for (quint32 s = 0; s < streamSectors; ++s) put32(fat, 4 * (2 + s), s + 1 < streamSectors ? 3 + s : 0xFFFFFFFE);
  QByteArray directory(512, '\0');
  auto entry = [&](int index, const QString& name, quint8 type, quint32 start, quint32 size, quint32 child) {
    const qsizetype at = index * 128;
    for (qsizetype i = 0; i < name.size(); ++i) put16(directory, at + 2 * i, name[i].unicode());
    // The length is in bytes and counts the terminating zero: "Workbook" gives (8 + 1) * 2 = 18.
    put16(directory, at + 64, quint16((name.size() + 1) * 2));
    directory[at + 66] = char(type);
    directory[at + 67] = 1;
    put32(directory, at + 68, 0xFFFFFFFF);
    put32(directory, at + 72, 0xFFFFFFFF);
    put32(directory, at + 76, child);
    put32(directory, at + 116, start);
    put32(directory, at + 120, size);
  };
  entry(0, QStringLiteral("Root Entry"), 5, 0xFFFFFFFE, 0, 1);
  entry(1, QStringLiteral("Workbook"), 2, 2, quint32(stream.size()), 0xFFFFFFFF);
  // The sector has room for four entries. In the two unused ones a link of 0 would mean the root
  // entry, so they get the "none" value.
  for (int i = 2; i < 4; ++i) {
    put32(directory, i * 128 + 68, 0xFFFFFFFF);
    put32(directory, i * 128 + 72, 0xFFFFFFFF);
    put32(directory, i * 128 + 76, 0xFFFFFFFF);
  }
  QByteArray body = stream;
  body.append(QByteArray(qsizetype(streamSectors) * 512 - stream.size(), '\0'));
  // Sector numbers count from just after the header, so this order is what makes the FAT sector 0,
  // the directory sector 1 and the stream start at sector 2.
  return header + fat + directory + body;
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace brisquel::test
