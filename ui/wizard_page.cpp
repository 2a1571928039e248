/*
 * Builds one Qt widget per control of a blank wizard view, then makes them match each WizardView
 * passed to Render. KindOf picks the widget type from the control id: pictures, image buttons, the
 * progress bar, text fields with a face, or plain labels. Widgets are kept by id in controls_.
 * Render leaves geometry, font, text, style sheet, visibility and progress alone when they already
 * match. The page itself paints the background and the top band.
 */
#include "ui/wizard_page.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>

#include "ui/fonts.h"
#include "ui/image_button.h"

namespace tessel::ui {

namespace {

enum class Kind { kLabel, kButton, kPicture, kBar, kField };

Kind KindOf(int id) {
  switch (id) {
    case kCtlPicture:
    case kCtlBand: return Kind::kPicture;
    case kCtlUpgrade:
    case kCtlDownload:
    case kCtlRefresh:
    case kCtlClose:
    case kCtlDownloadDone:
    case kCtlFinish:
    case kCtlBack:
    case kCtlMinimise: return Kind::kButton;
    case kCtlProgressBar: return Kind::kBar;
    // Text fields drawn as buttons in the design: the version and the download progress.
    case kCtlVersionText:
    case kCtlDownloadProgress: return Kind::kField;
    // Any id not listed above becomes a plain label.
    default: return Kind::kLabel;
  }
}

// #RRGGBB form for style sheets.
QString Css(const QColor& c) { return c.name(QColor::HexRgb); }

}  // namespace

// The top byte is masked off, so 0xFF123456 becomes #123456 at full opacity.
QColor ColourOf(uint32_t rgb) { return QColor::fromRgb(rgb & 0xFFFFFF); }

WizardPage::WizardPage(UiLang lang, QWidget* parent) : QWidget(parent), lang_(lang) {
  // The blank view only supplies the control ids, so the widget set is fixed here; Render skips
  // ids that have no widget.
  const WizardView blank = MakeWizardView();
  // Pictures first, so that texts and buttons lie above them.
  for (const ControlView& c : blank.controls) {
    if (KindOf(c.id) != Kind::kPicture) continue;
    auto* picture = new PictureWidget(this);
    picture->setObjectName(QStringLiteral("control%1").arg(c.id));
    // Clicks go through the picture to whatever lies beneath.
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    controls_[c.id] = picture;
  }
  for (const ControlView& c : blank.controls) {
    QWidget* w = nullptr;
    switch (KindOf(c.id)) {
      case Kind::kPicture: continue;
      case Kind::kLabel:
      case Kind::kField: {
        auto* label = new QLabel(this);
        label->setAlignment(Qt::AlignCenter);
        // A field draws its own face; a plain text lets the page through.
        if (KindOf(c.id) == Kind::kLabel) label->setAttribute(Qt::WA_TranslucentBackground);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        w = label;
        break;
      }
      case Kind::kButton: {
        auto* button = new ImageButton(this);
        const int id = c.id;
        // The id is copied into the lambda, so each button reports its own id.
        connect(button, &QAbstractButton::clicked, this, [this, id] { emit Clicked(id); });
        w = button;
        break;
      }
      case Kind::kBar: {
        progress_ = new QProgressBar(this);
        progress_->setRange(0, 100);
        progress_->setTextVisible(false);
        progress_->setStyleSheet(
            "QProgressBar { border: none; background: #E6EAF0; border-radius: 2px; }"
            "QProgressBar::chunk { background: #2D8CF0; border-radius: 2px; }");
        w = progress_;
        break;
      }
    }
    // These controls start hidden until a view makes them visible; pictures are not hidden.
    w->setObjectName(QStringLiteral("control%1").arg(c.id));
    w->hide();
    controls_[c.id] = w;
  }
}

QWidget* WizardPage::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}
// qobject_cast gives null both for an unknown id and for a control of another widget type.
ImageButton* WizardPage::Button(int id) const { return qobject_cast<ImageButton*>(Control(id)); }
QLabel* WizardPage::Label(int id) const { return qobject_cast<QLabel*>(Control(id)); }

void WizardPage::Render(const WizardView& view) {
  const QColor background = ColourOf(view.background);
  const QColor band = ColourOf(view.band);
  // The page repaints only when one of its two colours changed.
  if (background != background_ || band != band_) {
    background_ = background;
    band_ = band;
    update();
  }
  for (const ControlView& c : view.controls) {
    QWidget* w = Control(c.id);
    if (w == nullptr) continue;
    const QRect rect(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    // An empty rectangle in the view keeps the widget's current geometry.
    if (!rect.isEmpty() && w->geometry() != rect) w->setGeometry(rect);
    w->setEnabled(c.enabled);
    const QString text = QString::fromStdString(c.text);
    switch (KindOf(c.id)) {
      case Kind::kPicture:
        // A picture shows only the control's first image.
        static_cast<PictureWidget*>(w)->SetPicture(c.image[0]);
        break;
      case Kind::kButton: {
        auto* button = static_cast<ImageButton*>(w);
        button->SetFaces(c.image);
        // A view without a face colour clears any earlier one.
        button->SetFaceColour(c.faceColour ? std::optional<QColor>(ColourOf(*c.faceColour)) : std::nullopt);
        break;
      }
      // The bar's value is set once after the loop, from view.progress.
      case Kind::kBar:
        break;
      case Kind::kLabel:
      case Kind::kField: {
        auto* label = static_cast<QLabel*>(w);
        // The font is fitted to the rectangle less 4 pixels of width: 200x36 leaves 196x36.
        const QFont font = FittedFont(WizardQFont(c.font, lang_), text, QSizeF(rect.size()) - QSizeF(4, 0));
        if (label->font() != font) label->setFont(font);
        if (label->text() != text) label->setText(text);
        // Text is #6E6E6E when the view gives no colour.
        QString css = QStringLiteral("color: %1;").arg(Css(ColourOf(c.textColour.value_or(0x6E6E6E))));
        if (KindOf(c.id) == Kind::kField) {
          // A field with a face colour gets a filled rounded face; without one, a transparent
          // grey-outlined pill.
          css += c.faceColour ? QStringLiteral("background: %1; border-radius: 6px;").arg(Css(ColourOf(*c.faceColour)))
                              : QStringLiteral("background: transparent; border: 1px solid #D5D8DE; border-radius: 18px;");
        } else {
          css += QStringLiteral("background: transparent;");
        }
        if (label->styleSheet() != css) label->setStyleSheet(css);
        break;
      }
    }
    // isVisibleTo(this) checks the control's own visibility, whether or not the page is shown yet.
    if (w->isVisibleTo(this) != c.visible) w->setVisible(c.visible);
  }
  if (progress_->value() != view.progress) progress_->setValue(view.progress);
}

void WizardPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fills the whole page, then paints the top 30 pixels over it in the band colour.
  painter.fillRect(rect(), background_);
  painter.fillRect(QRect(0, 0, width(), 30), band_);
}

}  // namespace tessel::ui
