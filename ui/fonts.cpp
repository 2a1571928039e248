#include "ui/fonts.h"

#include <QFontMetricsF>

namespace tessel::ui {

namespace {

// A cell height of h pixels holds characters of about 3/4 h (the design's
// heights include the line's leading).
constexpr qreal kCharacterShare = 0.75;

}  // namespace

QStringList FontFamilies(UiLang lang) {
  return {QStringLiteral("Microsoft YaHei"),
          lang == UiLang::kZhTw ? QStringLiteral("Noto Sans CJK TC") : QStringLiteral("Noto Sans CJK SC"),
          QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")};
}

QFont ArtworkFont(UiLang lang, qreal pixelSize, int weight) {
  QFont font;
  font.setFamilies(FontFamilies(lang));
  font.setPixelSize(qMax(1, qRound(pixelSize)));
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

QFont WizardQFont(WizardFont font, UiLang lang) {
  switch (font) {
    case WizardFont::kYaHei20: return ArtworkFont(lang, 20 * kCharacterShare, QFont::Medium);
    case WizardFont::kYaHei22Bold: return ArtworkFont(lang, 22 * kCharacterShare, QFont::Bold);
    case WizardFont::kYaHei72: return ArtworkFont(lang, 72 * kCharacterShare, QFont::Medium);
    case WizardFont::kNone: break;
  }
  return ArtworkFont(lang, 12, QFont::Normal);
}

QFont FittedFont(QFont font, const QString& text, const QSizeF& box) {
  if (text.isEmpty()) return font;
  for (;;) {
    const QFontMetricsF metrics(font);
    // The glyphs' own height (about one em) must fit; the family's line spacing may not.
    const bool fits = metrics.horizontalAdvance(text) <= box.width() && font.pixelSize() <= box.height();
    if (fits || font.pixelSize() <= 8) return font;
    font.setPixelSize(font.pixelSize() - 1);
  }
}

}  // namespace tessel::ui
