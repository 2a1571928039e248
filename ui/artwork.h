#pragma once
// The window's pictures and button faces, drawn with QPainter in logical
// pixels so that they are sharp at any device pixel ratio. Each picture has
// the resource number the wizard's view model names (a picture, or one face
// of an image button: normal, highlighted, disabled, pressed) and is drawn in
// the language the number belongs to.
#include <QPixmap>
#include <QSize>

class QPainter;
class QRectF;

namespace tessel::ui {

// The window icon.
inline constexpr int kIconArtwork = 128;

// The size a picture was designed for; an empty size for unknown numbers.
QSize ArtworkSize(int id);
// Draws picture `id` into `rect` (scaled from its designed size). False, and
// nothing drawn, for an unknown number.
bool PaintArtwork(QPainter& painter, int id, const QRectF& rect);
// The picture at `size` logical pixels for a device pixel ratio, cached.
// A null pixmap for unknown numbers.
QPixmap ArtworkPixmap(int id, QSize size, qreal devicePixelRatio);

}  // namespace tessel::ui
