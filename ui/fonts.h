#pragma once
// The window's fonts. The wizard was designed for "Microsoft YaHei"; where it
// is missing, Noto Sans CJK (Simplified or Traditional, after the language)
// stands in, so that Chinese never renders as boxes. Heights are the design's
// character-cell heights in pixels.
#include <QFont>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include "app/wizard_view.h"

namespace tessel::ui {

// The families to try for a language, first the designed one.
QStringList FontFamilies(UiLang lang);
// A font of the families for a language at a pixel size and weight.
QFont ArtworkFont(UiLang lang, qreal pixelSize, int weight);
// One of the wizard's three fonts for a language.
QFont WizardQFont(WizardFont font, UiLang lang);
// The font made smaller, step by step, until `text` fits into `box` on one
// line (never below 8 pixels): a text is never cut.
QFont FittedFont(QFont font, const QString& text, const QSizeF& box);

}  // namespace tessel::ui
