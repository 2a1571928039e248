#pragma once
// The wizard as the window shows it: every control of the view model at its
// place, with its text, font, colours, pictures and state, over the
// background and the top band. It draws a WizardView and reports clicks;
// what a click does is the controller's business.
#include <QWidget>
#include <functional>
#include <map>

#include "app/wizard_view.h"

class QLabel;
class QProgressBar;

namespace tessel::ui {

class ImageButton;
class PictureWidget;

class WizardPage : public QWidget {
  Q_OBJECT
 public:
  WizardPage(UiLang lang, QWidget* parent = nullptr);

  // Makes every control what the view says.
  void Render(const WizardView& view);

  // The control of a view-model id (a QLabel, ImageButton, PictureWidget or
  // the progress bar); null for ids the view does not have.
  QWidget* Control(int id) const;
  ImageButton* Button(int id) const;
  QLabel* Label(int id) const;
  QProgressBar* ProgressBar() const { return progress_; }
  QColor Background() const { return background_; }
  QColor Band() const { return band_; }

 signals:
  // An image button of the view was clicked (its id).
  void Clicked(int id);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiLang lang_;
  std::map<int, QWidget*> controls_;
  QProgressBar* progress_ = nullptr;
  QColor background_;
  QColor band_;
};

// 0xRRGGBB as a colour.
QColor ColourOf(uint32_t rgb);

}  // namespace tessel::ui
