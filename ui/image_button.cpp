/*
 * ImageButton draws one of four artwork numbers chosen by its state, over an optional fill colour,
 * while PictureWidget draws a single number. The setters of both classes repaint only when a value
 * really changes. Both take their pixmap from ArtworkPixmap at the widget's size and ratio, so
 * repeated paints reuse the cache.
 */
#include "ui/image_button.h"

#include <QPainter>

#include "ui/artwork.h"

namespace tessel::ui {

ImageButton::ImageButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void ImageButton::SetFaces(const std::array<int, 4>& faces) {
  if (faces == faces_) return;
  faces_ = faces;
  update();
}

void ImageButton::SetFaceColour(std::optional<QColor> colour) {
  if (colour == faceColour_) return;
  faceColour_ = colour;
  update();
}

// Disabled wins over pressed, and pressed over hover; the result is the index into faces_.
int ImageButton::CurrentFace() const {
  if (!isEnabled()) return 2;
  if (isDown()) return 3;
  return hovered_ ? 1 : 0;
}

void ImageButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ImageButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void ImageButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (faceColour_) painter.fillRect(rect(), *faceColour_);
  // A button with a single picture (the download-complete indicator) shows it
  // on every face.
  int id = faces_[CurrentFace()];
  // A zero entry falls back to the normal face. If that is also zero, only the fill is drawn.
  if (id == 0) id = faces_[0];
  if (id == 0) return;
  painter.drawPixmap(0, 0, ArtworkPixmap(id, size(), devicePixelRatioF()));
}

PictureWidget::PictureWidget(QWidget* parent) : QWidget(parent) {}

void PictureWidget::SetPicture(int id) {
  if (id == picture_) return;
  picture_ = id;
  update();
}

void PictureWidget::paintEvent(QPaintEvent*) {
  if (picture_ == 0) return;
  QPainter painter(this);
  painter.drawPixmap(0, 0, ArtworkPixmap(picture_, size(), devicePixelRatioF()));
}

}  // namespace tessel::ui
