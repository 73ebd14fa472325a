#pragma once
// Checks of screenshots, for the test programs that link Qt's GUI module: header only, as the
// shared support library links no Qt.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include <QColor>
#include <QImage>

// Whether no single colour covers more than 95% of the picture.
inline bool picture_not_blank(const QImage& picture) {
  if (picture.isNull()) return false;
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  std::unordered_map<QRgb, long> counts;
  long most = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) most = std::max(most, ++counts[line[x]]);
  }
  return most * 100 <= 95L * image.width() * image.height();
}

// Whether some pixel lies within `tolerance` of the colour on every channel.
inline bool picture_has_colour(const QImage& picture, const QColor& colour, int tolerance = 24) {
  const QImage image = picture.convertToFormat(QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if (std::abs(qRed(line[x]) - colour.red()) <= tolerance && std::abs(qGreen(line[x]) - colour.green()) <= tolerance &&
          std::abs(qBlue(line[x]) - colour.blue()) <= tolerance)
        return true;
  }
  return false;
}
