#pragma once
// A button drawn from four pictures (normal, highlighted, disabled, pressed)
// over an optional face colour, and a picture control that shows one picture.
// Both draw at the screen's device pixel ratio.
#include <QAbstractButton>
#include <QWidget>
#include <array>
#include <optional>

namespace tessel::ui {

class ImageButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit ImageButton(QWidget* parent = nullptr);

  void SetFaces(const std::array<int, 4>& faces);
  const std::array<int, 4>& Faces() const { return faces_; }
  void SetFaceColour(std::optional<QColor> colour);
  // The face drawn now: 0 normal, 1 highlighted (hovered), 2 disabled, 3 pressed.
  int CurrentFace() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  std::array<int, 4> faces_{};
  std::optional<QColor> faceColour_;
  bool hovered_ = false;
};

class PictureWidget : public QWidget {
  Q_OBJECT
 public:
  explicit PictureWidget(QWidget* parent = nullptr);
  void SetPicture(int id);
  int Picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int picture_ = 0;
};

}  // namespace tessel::ui
