// Dialog units: sizes given in fractions of the dialog font's character cell.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

// Converts dialog units to pixels: a horizontal unit is a quarter of the font's
// average character width, a vertical unit an eighth of its height, so a dialog laid
// out in these units keeps its proportions with any font. A value; any thread.
class CDialogUnits {
 public:
  // Base units below 1 are taken as 1, so a degenerate font still gives a usable size.
  CDialogUnits(int baseX, int baseY);
  // Average width of the 52 Latin letters, rounded, and the font's height.
  static CDialogUnits FromFont(const QFont& font);

  int BaseX() const { return baseX; }
  int BaseY() const { return baseY; }
  int X(int units) const;
  int Y(int units) const;
  QSize Size(int cx, int cy) const { return QSize(X(cx), Y(cy)); }
  // Position and size are converted separately, as a dialog template's are.
  QRect Rect(int x, int y, int cx, int cy) const { return QRect(X(x), Y(y), X(cx), Y(cy)); }

 private:
  int baseX;
  int baseY;
};
