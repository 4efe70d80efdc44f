/*
 * Scales dialog units to pixels from a font's measured base units, rounding each result to the
 * nearest pixel.
 */
#include "config/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <algorithm>

namespace {

// a * b / c rounded to the nearest integer, halves away from zero.
int MulDiv(int a, int b, int c) {
  const long long product = static_cast<long long>(a) * b;
  // Division truncates toward zero, so the half takes the product's sign: -7 * 6 / 4 becomes (-42
  // - 2) / 4 = -11.
  const long long half = product < 0 ? -c / 2 : c / 2;
  return static_cast<int>((product + half) / c);
}

}  // namespace

CDialogUnits::CDialogUnits(int baseX, int baseY)
    : baseX(std::max(baseX, 1)), baseY(std::max(baseY, 1)) {}

CDialogUnits CDialogUnits::FromFont(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Dividing by 26 gives twice the average of the 52 letters; adding 1 before halving rounds it:
  // 390 gives 15, then 8.
  return CDialogUnits((width / 26 + 1) / 2, metrics.height());
}

int CDialogUnits::X(int units) const { return MulDiv(units, baseX, 4); }

int CDialogUnits::Y(int units) const { return MulDiv(units, baseY, 8); }
