/*
 * Maps each resource number the wizard's view model uses to a role, a language and a button face,
 * and draws that picture with QPainter on a fixed design canvas instead of loading bitmaps.
 * Table() holds the number-to-art map and DesignSize() the canvas size of each role. PaintArtwork
 * looks a number up, scales the painter from that design size to the target rectangle and hands
 * the entry to Paint, which sends it to one painter function per role. ArtworkPixmap renders into
 * a pixmap at a device pixel ratio and keeps every result in a process-wide cache keyed by number,
 * logical size and ratio. Numbers absent from the table give an empty size, false or a null
 * pixmap.
 */
#include "ui/artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <map>
#include <tuple>

#include "app/wizard_view.h"
#include "ui/fonts.h"

namespace tessel::ui {

namespace {

// What a picture shows. Each role needs a design size in DesignSize and a branch in Paint, so
// adding a role means changing both.
enum class Role {
  kNoDevice,
  kHeader,
  kSuccess,
  kFailure,
  kDownload,
  kDownloadDone,
  kUpgrade,
  kFinish,
  kBack,
  kClose,
  kMinimise,
  kRefresh,
  kBand,
  kIcon,
};

// Faces of an image button, in the order of the view model's four numbers.
enum Face { kNormal = 0, kHighlighted = 1, kDisabled = 2, kPressed = 3 };

// One table entry: the role to draw, the language its text is drawn in, and the face index, which
// is 0 for pictures that have only one face.
struct Art {
  Role role;
  UiLang lang;
  int face;
};

// Every number the wizard's view model uses, with what it shows.
const std::map<int, Art>& Table() {
  // The map is built once, on first use, by a lambda; function-local static initialisation runs
  // only once, and later calls only read the map.
  static const std::map<int, Art> table = [] {
    std::map<int, Art> t;
    // Registers a single-face picture under three numbers, one per language, all with face 0.
    auto picture = [&t](Role role, int cn, int tw, int en) {
      t[cn] = {role, UiLang::kZhCn, 0};
      t[tw] = {role, UiLang::kZhTw, 0};
      t[en] = {role, UiLang::kEn, 0};
    };
    // Registers the four numbers of one button in one language. The parameters run normal,
    // highlighted, disabled, pressed, which is not ascending order: for the Simplified Chinese
    // download button, 176 is normal and 174 is disabled.
    auto faces = [&t](Role role, UiLang lang, int normal, int highlighted, int disabled, int pressed) {
      t[normal] = {role, lang, kNormal};
      t[highlighted] = {role, lang, kHighlighted};
      t[disabled] = {role, lang, kDisabled};
      t[pressed] = {role, lang, kPressed};
    };
    // A later assignment to the same number overwrites an earlier one, so every number below must
    // be distinct for each entry to survive.
    picture(Role::kNoDevice, 167, 213, 211);
    picture(Role::kHeader, 169, 216, 215);
    picture(Role::kSuccess, 184, 246, 245);
    picture(Role::kFailure, 185, 244, 243);
    picture(Role::kDownloadDone, 179, 234, 233);
    faces(Role::kDownload, UiLang::kZhCn, 176, 175, 174, 177);
    faces(Role::kDownload, UiLang::kZhTw, 223, 222, 221, 224);
    faces(Role::kDownload, UiLang::kEn, 219, 218, 217, 220);
    faces(Role::kUpgrade, UiLang::kZhCn, 182, 181, 180, 183);
    faces(Role::kUpgrade, UiLang::kZhTw, 231, 230, 229, 232);
    faces(Role::kUpgrade, UiLang::kEn, 227, 226, 225, 228);
    // "完成" reads the same in both Chinese scripts: one set serves both.
    faces(Role::kFinish, UiLang::kZhCn, 188, 187, 186, 189);
    faces(Role::kFinish, UiLang::kEn, 237, 236, 235, 238);
    faces(Role::kBack, UiLang::kZhCn, 192, 191, 190, 193);
    faces(Role::kBack, UiLang::kZhTw, 249, 248, 247, 250);
    faces(Role::kBack, UiLang::kEn, 241, 240, 239, 242);
    // The window buttons carry no text, so each is registered only under English.
    faces(Role::kClose, UiLang::kEn, 198, 197, 196, 199);
    faces(Role::kMinimise, UiLang::kEn, 202, 201, 200, 203);
    faces(Role::kRefresh, UiLang::kEn, 206, 205, 204, 207);
    // The band and the icon are filed under English as well; PaintBand and PaintIcon ignore the
    // language.
    t[168] = {Role::kBand, UiLang::kEn, 0};
    t[kIconArtwork] = {Role::kIcon, UiLang::kEn, 0};
    return t;
  }();
  return table;
}

// The canvas, in logical pixels, that each painter draws on. PaintArtwork scales from it to the
// target rectangle, so these sizes must match the coordinates hard-coded in the painters; for
// example, PaintNoDevice fills exactly 750×500.
QSize DesignSize(Role role) {
  switch (role) {
    case Role::kNoDevice: return {750, 500};
    case Role::kHeader: return {750, 180};
    case Role::kSuccess:
    case Role::kFailure: return {750, 210};
    case Role::kDownload:
    case Role::kDownloadDone:
    case Role::kFinish:
    case Role::kBack: return {100, 36};
    case Role::kUpgrade: return {224, 40};
    case Role::kClose:
    case Role::kMinimise: return {26, 26};
    case Role::kRefresh: return {22, 18};
    case Role::kBand: return {750, 30};
    case Role::kIcon: return {64, 64};
  }
  // Reached only if role holds a value outside the enum, since every listed role returns above.
  return {};
}

// The palette of the pictures: calm blue for actions, green and red for results.
const QColor kBlue(0x2D, 0x8C, 0xF0);
const QColor kBlueLight(0x57, 0xA3, 0xF3);
const QColor kBlueDark(0x1C, 0x6F, 0xC9);
const QColor kGreen(0x19, 0xBE, 0x6B);
const QColor kRed(0xED, 0x40, 0x14);
const QColor kText(0x6E, 0x6E, 0x6E);
const QColor kGreyFace(0xC5, 0xC8, 0xCE);
const QColor kDeviceBody(0x3A, 0x44, 0x55);

// Chooses Simplified Chinese or Traditional Chinese by language, and English for any other value.
const char* Pick(UiLang lang, const char* cn, const char* tw, const char* en) {
  return lang == UiLang::kZhCn ? cn : lang == UiLang::kZhTw ? tw : en;
}

// The font is shrunk to fit the rectangle before drawing, so a long translation gets smaller
// instead of being clipped. By default the text is centred.
void DrawText(QPainter& p, const QRectF& r, const QString& text, UiLang lang, qreal pixelSize, int weight,
              const QColor& colour, int flags = Qt::AlignCenter) {
  p.setFont(FittedFont(ArtworkFont(lang, pixelSize, weight), text, r.size()));
  p.setPen(colour);
  p.drawText(r, flags, text);
}

// The appliance: a rounded box with a status light and a USB port.
void DrawDevice(QPainter& p, const QRectF& r, bool lit) {
  // A translucent copy of the body, shifted 6 px down, is the drop shadow. It must be drawn before
  // the body so the body covers its upper part.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 28));
  p.drawRoundedRect(r.translated(0, 6), 18, 18);
  QLinearGradient body(r.topLeft(), r.bottomLeft());
  body.setColorAt(0, kDeviceBody.lighter(125));
  body.setColorAt(1, kDeviceBody);
  p.setBrush(body);
  p.drawRoundedRect(r, 18, 18);
  // The screen is inset by 12% on each side, 16% at the top and 40% at the bottom. For the 190×170
  // body of the no-device picture this gives a 144.4×74.8 rectangle.
  const QRectF screen = r.adjusted(r.width() * 0.12, r.height() * 0.16, -r.width() * 0.12, -r.height() * 0.40);
  p.setBrush(QColor(0x22, 0x2A, 0x36));
  p.drawRoundedRect(screen, 8, 8);
  // The status light is green when lit and grey otherwise. It sits 20% in from the left and bottom
  // edges, with a radius of 4.5% of the body height.
  p.setBrush(lit ? kGreen : QColor(0x8A, 0x94, 0xA6));
  p.drawEllipse(QPointF(r.left() + r.width() * 0.2, r.bottom() - r.height() * 0.2), r.height() * 0.045,
                r.height() * 0.045);
  p.setBrush(QColor(0x1B, 0x20, 0x29));
  // The dark slot right of centre near the bottom edge is the port.
  p.drawRoundedRect(QRectF(r.center().x() + r.width() * 0.05, r.bottom() - r.height() * 0.25, r.width() * 0.26,
                           r.height() * 0.1),
                    3, 3);
  if (lit) {
    // A little upward arrow on the screen: new firmware on its way.
    const QPointF c = screen.center();
    // The arrow's half-height is 32% of the screen height, so it scales with the device rectangle.
    // Its head is 1.6·s wide and its shaft 0.6·s wide.
    const qreal s = screen.height() * 0.32;
    QPainterPath arrow;
    arrow.moveTo(c.x(), c.y() - s);
    arrow.lineTo(c.x() + s * 0.8, c.y());
    arrow.lineTo(c.x() + s * 0.3, c.y());
    arrow.lineTo(c.x() + s * 0.3, c.y() + s);
    arrow.lineTo(c.x() - s * 0.3, c.y() + s);
    arrow.lineTo(c.x() - s * 0.3, c.y());
    arrow.lineTo(c.x() - s * 0.8, c.y());
    arrow.closeSubpath();
    p.setBrush(kBlueLight);
    p.drawPath(arrow);
  }
}

// A USB plug on a cable coming from the left, its tip at `tip`.
void DrawPlug(QPainter& p, const QPointF& tip, qreal scale) {
  // All offsets are relative to the tip and multiplied by scale, pen width included, so the plug
  // can be drawn at any size.
  QPen cable(QColor(0x55, 0x5E, 0x6E), 7 * scale, Qt::SolidLine, Qt::RoundCap);
  p.setPen(cable);
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  // The cable starts 200 units left of the tip and 90 units below it. It curves up and ends 62
  // units left of the tip, inside the plug body (64 to 20 units left of the tip), which hides the
  // end.
  const QPointF start(tip.x() - 200 * scale, tip.y() + 90 * scale);
  path.moveTo(start);
  path.cubicTo(start + QPointF(90 * scale, 0), tip + QPointF(-150 * scale, 0), tip + QPointF(-62 * scale, 0));
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x55, 0x5E, 0x6E));
  p.drawRoundedRect(QRectF(tip.x() - 64 * scale, tip.y() - 16 * scale, 44 * scale, 32 * scale), 6 * scale, 6 * scale);
  p.setBrush(QColor(0xB8, 0xBF, 0xCC));
  // The light shell fills the space between the body's right edge and the tip; the two small
  // darker rectangles are drawn on it.
  p.drawRect(QRectF(tip.x() - 22 * scale, tip.y() - 11 * scale, 22 * scale, 22 * scale));
  p.setBrush(QColor(0x7C, 0x85, 0x96));
  p.drawRect(QRectF(tip.x() - 15 * scale, tip.y() - 6 * scale, 5 * scale, 4 * scale));
  p.drawRect(QRectF(tip.x() - 15 * scale, tip.y() + 2 * scale, 5 * scale, 4 * scale));
}

void PaintNoDevice(QPainter& p, UiLang lang) {
  // Coordinates are in the 750×500 design space that DesignSize gives this role; PaintArtwork has
  // already scaled the painter.
  p.fillRect(QRectF(0, 0, 750, 500), QColor(0xE5, 0xE5, 0xE5));
  QRadialGradient glow(QPointF(375, 200), 260);
  glow.setColorAt(0, QColor(255, 255, 255, 220));
  glow.setColorAt(1, QColor(255, 255, 255, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(QPointF(375, 200), 260, 200);
  // The device is drawn unlit. The dashed hint below runs along y 222 from just right of the
  // plug's tip at 330 to the head ending at 396, just left of the device's edge at 400.
  DrawDevice(p, QRectF(400, 110, 190, 170), false);
  DrawPlug(p, QPointF(330, 222), 1.0);
  // Dashed arrow from the plug to the device's port.
  QPen dash(kBlue, 3, Qt::DashLine, Qt::RoundCap);
  p.setPen(dash);
  p.drawLine(QPointF(340, 222), QPointF(385, 222));
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  QPainterPath head;
  head.moveTo(396, 222);
  head.lineTo(384, 214);
  head.lineTo(384, 230);
  head.closeSubpath();
  p.drawPath(head);
  // A heading, then a smaller note below it, each fitted to its own 600-pixel-wide box.
  DrawText(p, QRectF(75, 330, 600, 40),
           QString::fromUtf8(Pick(lang, "请用 USB 线连接设备", "請用 USB 線連接設備", "Connect your device with a USB cable")),
           lang, 26, QFont::DemiBold, QColor(0x4A, 0x4A, 0x4A));
  DrawText(p, QRectF(75, 376, 600, 30),
           QString::fromUtf8(Pick(lang, "设备连接后将自动识别，并显示可用的最新固件",
                                  "設備連接後將自動識別，並顯示可用的最新固件",
                                  "It is found at once, and the latest firmware for it is shown")),
           lang, 16, QFont::Normal, kText);
}

void PaintHeader(QPainter& p, UiLang lang) {
  // The gradient runs diagonally from the top-left to the bottom-right corner of the 750×180
  // canvas.
  QLinearGradient sky(QPointF(0, 0), QPointF(750, 180));
  sky.setColorAt(0, QColor(0x3A, 0x9B, 0xF5));
  sky.setColorAt(1, QColor(0x1E, 0x6F, 0xD9));
  p.fillRect(QRectF(0, 0, 750, 180), sky);
  // Soft circles for depth.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 22));
  p.drawEllipse(QPointF(640, 30), 140, 140);
  p.drawEllipse(QPointF(90, 170), 110, 110);
  // A lit device at the left, with the left-aligned text block starting at x 240 beside it.
  DrawDevice(p, QRectF(70, 35, 130, 112), true);
  DrawText(p, QRectF(240, 48, 470, 42),
           QString::fromUtf8(Pick(lang, "设备已连接", "設備已連接", "Device connected")), lang, 30, QFont::Bold,
           Qt::white, Qt::AlignLeft | Qt::AlignVCenter);
  DrawText(p, QRectF(240, 96, 470, 30),
           QString::fromUtf8(Pick(lang, "下载最新固件，让设备保持最佳状态", "下載最新韌體，讓設備保持最佳狀態",
                                  "Download the latest firmware to keep it at its best")),
           lang, 17, QFont::Normal, QColor(255, 255, 255, 225), Qt::AlignLeft | Qt::AlignVCenter);
}

// One painter serves both result banners; the colour, the mark (tick or cross) and both texts
// follow `success`.
void PaintResult(QPainter& p, UiLang lang, bool success) {
  const QColor colour = success ? kGreen : kRed;
  const QPointF c(375, 70);
  p.setPen(Qt::NoPen);
  // The outer disc is the same hue at alpha 40 of 255, which makes a faint halo around the solid
  // disc.
  p.setBrush(QColor(colour.red(), colour.green(), colour.blue(), 40));
  p.drawEllipse(c, 60, 60);
  p.setBrush(colour);
  p.drawEllipse(c, 46, 46);
  QPen mark(Qt::white, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(mark);
  if (success) {
    QPainterPath tick;
    tick.moveTo(c + QPointF(-20, 1));
    tick.lineTo(c + QPointF(-5, 16));
    tick.lineTo(c + QPointF(22, -14));
    p.drawPath(tick);
  } else {
    p.drawLine(c + QPointF(-16, -16), c + QPointF(16, 16));
    p.drawLine(c + QPointF(16, -16), c + QPointF(-16, 16));
  }
  const QString title = QString::fromUtf8(success ? Pick(lang, "升级成功", "升級成功", "Upgrade complete")
                                                  : Pick(lang, "升级失败", "升級失敗", "Upgrade failed"));
  const QString note = QString::fromUtf8(
      success ? Pick(lang, "设备已更新到最新固件", "設備已更新到最新韌體", "Your device runs the latest firmware")
              : Pick(lang, "请重新连接设备后再试一次", "請重新連接設備後再試一次",
                     "Connect the device again and try once more"));
  DrawText(p, QRectF(125, 140, 500, 38), title, lang, 28, QFont::Bold, QColor(0x4A, 0x4A, 0x4A));
  DrawText(p, QRectF(125, 180, 500, 26), note, lang, 16, QFont::Normal, kText);
}

// A rounded button face with a centred text.
void PaintTextButton(QPainter& p, const QSizeF& size, const QString& text, UiLang lang, int face, const QColor& base,
                     qreal pixelSize) {
  // The face picks the fill: highlighted uses lighter(115), pressed uses darker(118), disabled
  // replaces the colour with a fixed grey, and normal keeps base. Each face value matches at most
  // one of these tests.
  QColor fill = base;
  if (face == kHighlighted) fill = base.lighter(115);
  if (face == kPressed) fill = base.darker(118);
  if (face == kDisabled) fill = kGreyFace;
  // The rectangle is inset by half a pixel so antialiased edges stay inside the canvas. A corner
  // radius of half the height makes the ends fully round.
  const QRectF r(QPointF(0.5, 0.5), size - QSizeF(1, 1));
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, size.height() / 2, size.height() / 2);
  // The text gets 8 px of padding on each side and moves 1 px down on the pressed face, so a press
  // looks like a push.
  DrawText(p, r.adjusted(8, 0, -8, 0).translated(0, face == kPressed ? 1 : 0), text, lang, pixelSize,
           QFont::DemiBold, Qt::white);
}

void PaintDownloadDone(QPainter& p, UiLang lang) {
  // Drawn with a 1-pixel margin inside 100×36 so the 2-pixel outline is not cut at the edges. The
  // tick sits at the left and the text takes the width from x 30.
  const QRectF r(1, 1, 98, 34);
  p.setPen(QPen(kGreen, 2));
  p.setBrush(QColor(0xE8, 0xF8, 0xF0));
  p.drawRoundedRect(r, 17, 17);
  QPen tick(kGreen, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(tick);
  QPainterPath path;
  path.moveTo(14, 18);
  path.lineTo(19, 23);
  path.lineTo(27, 13);
  p.drawPath(path);
  DrawText(p, QRectF(30, 0, 64, 36), QString::fromUtf8(Pick(lang, "已下载", "已下載", "Ready")), lang, 15,
           QFont::DemiBold, kGreen);
}

// Normal and disabled faces draw only the glyph, on a transparent background. Highlighted and
// pressed add a rounded backdrop, red for close and grey otherwise, darkened when pressed.
void PaintWindowButton(QPainter& p, Role role, int face) {
  const QRectF r(0, 0, 26, 26);
  if (face == kHighlighted || face == kPressed) {
    QColor back = role == Role::kClose ? kRed : QColor(0xD0, 0xD3, 0xD9);
    if (face == kPressed) back = back.darker(115);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 4, 4);
  }
  QColor ink = face == kDisabled ? QColor(0xBB, 0xBB, 0xBB) : QColor(0x60, 0x60, 0x60);
  // The glyph turns white on the red close backdrop so it stays readable.
  if (role == Role::kClose && (face == kHighlighted || face == kPressed)) ink = Qt::white;
  p.setPen(QPen(ink, 1.8, Qt::SolidLine, Qt::RoundCap));
  if (role == Role::kClose) {
    p.drawLine(QPointF(8, 8), QPointF(18, 18));
    p.drawLine(QPointF(18, 8), QPointF(8, 18));
  } else {
    // Any role other than close gets the single minimise bar.
    p.drawLine(QPointF(8, 13.5), QPointF(18, 13.5));
  }
}

// Uses the same face-to-colour rule as the text buttons, but applies it to the ink instead of a
// fill.
void PaintRefresh(QPainter& p, int face) {
  QColor ink = kBlue;
  if (face == kHighlighted) ink = kBlueLight;
  if (face == kPressed) ink = kBlueDark;
  if (face == kDisabled) ink = kGreyFace;
  const QPointF c(11, 9);
  p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Qt arc angles are in sixteenths of a degree. The arc starts at 60° and sweeps 280°
  // counter-clockwise to 340°, leaving an 80° gap at the upper right where the arrow head goes.
  p.drawArc(QRectF(c.x() - 6.5, c.y() - 6.5, 13, 13), 60 * 16, 280 * 16);
  // The arrow head at the arc's start.
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  QPainterPath head;
  head.moveTo(c.x() + 7.5, c.y() - 7.5);
  head.lineTo(c.x() + 7.5, c.y() - 1.5);
  head.lineTo(c.x() + 1.8, c.y() - 5.2);
  head.closeSubpath();
  p.drawPath(head);
}

void PaintBand(QPainter& p) {
  QLinearGradient band(QPointF(0, 0), QPointF(0, 30));
  band.setColorAt(0, QColor(0xF2, 0xF3, 0xF5));
  band.setColorAt(1, QColor(0xE3, 0xE5, 0xE9));
  p.fillRect(QRectF(0, 0, 750, 30), band);
  p.setPen(QPen(QColor(0xD5, 0xD8, 0xDE), 1));
  p.drawLine(QPointF(0, 0.5), QPointF(750, 0.5));
  // The band's text is not translated, so it uses the English font list. It is right-aligned,
  // leaving 15 px free at the right of the 750-wide canvas.
  p.setFont(ArtworkFont(UiLang::kEn, 12, QFont::Normal));
  p.setPen(QColor(0x9A, 0x9F, 0xA8));
  p.drawText(QRectF(0, 0, 735, 30), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Korvan"));
}

// A blue rounded tile with a lit device on it, on the 64×64 canvas.
void PaintIcon(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  DrawDevice(p, QRectF(12, 16, 40, 34), true);
}

// Sends one table entry to its painter. The sizes passed to PaintTextButton repeat those of
// DesignSize for the same roles, so both places must change together.
void Paint(QPainter& p, const Art& art) {
  const UiLang lang = art.lang;
  switch (art.role) {
    case Role::kNoDevice: PaintNoDevice(p, lang); return;
    case Role::kHeader: PaintHeader(p, lang); return;
    case Role::kSuccess: PaintResult(p, lang, true); return;
    case Role::kFailure: PaintResult(p, lang, false); return;
    case Role::kDownload:
      PaintTextButton(p, {100, 36}, QString::fromUtf8(Pick(lang, "下载", "下載", "Download")), lang, art.face, kBlue, 16);
      return;
    case Role::kDownloadDone: PaintDownloadDone(p, lang); return;
    case Role::kUpgrade:
      PaintTextButton(p, {224, 40}, QString::fromUtf8(Pick(lang, "立即升级", "立即升級", "Upgrade now")), lang,
                      art.face, kBlue, 18);
      return;
    case Role::kFinish:
      PaintTextButton(p, {100, 36}, QString::fromUtf8(Pick(lang, "完成", "完成", "Finish")), lang, art.face, kGreen, 16);
      return;
    case Role::kBack:
      PaintTextButton(p, {100, 36}, QString::fromUtf8(Pick(lang, "返回", "返回", "Back")), lang, art.face,
                      QColor(0x80, 0x88, 0x95), 16);
      return;
    case Role::kClose:
    case Role::kMinimise: PaintWindowButton(p, art.role, art.face); return;
    case Role::kRefresh: PaintRefresh(p, art.face); return;
    case Role::kBand: PaintBand(p); return;
    case Role::kIcon: PaintIcon(p); return;
  }
}

}  // namespace

// This is the design size, not the size something is drawn at. An unknown number yields a default
// QSize, which isEmpty() reports as empty.
QSize ArtworkSize(int id) {
  const auto it = Table().find(id);
  return it == Table().end() ? QSize() : DesignSize(it->second.role);
}

bool PaintArtwork(QPainter& painter, int id, const QRectF& rect) {
  const auto it = Table().find(id);
  if (it == Table().end()) return false;
  // Scaling by target size over design size lets the painters keep fixed coordinates. A 100×36
  // button drawn into 200×72 gets a scale of 2 on both axes; a rectangle of another aspect ratio
  // stretches the picture unevenly.
  const QSize design = DesignSize(it->second.role);
  // save and restore bracket the transform and render hints, so the caller's painter state comes
  // back unchanged.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.translate(rect.topLeft());
  painter.scale(rect.width() / design.width(), rect.height() / design.height());
  Paint(painter, it->second);
  painter.restore();
  return true;
}

QPixmap ArtworkPixmap(int id, QSize size, qreal devicePixelRatio) {
  // Unknown numbers and empty target sizes are rejected before the cache is touched, so neither is
  // ever stored.
  if (ArtworkSize(id).isEmpty() || size.isEmpty()) return {};
  // Drawn once per size and ratio; the window thread is the only caller.
  static std::map<std::tuple<int, int, int, qreal>, QPixmap> cache;
  const auto key = std::make_tuple(id, size.width(), size.height(), devicePixelRatio);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // The backing store is in device pixels, rounded up: 26 logical pixels give 39 at ratio 1.5 and
  // 33 at 1.25 (32.5 rounded up). Setting the ratio then lets drawPixmap treat it as `size`
  // logical pixels.
  QPixmap pixmap(QSize(qCeil(size.width() * devicePixelRatio), qCeil(size.height() * devicePixelRatio)));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // Starts transparent because painters such as the window buttons and the rounded faces leave
  // parts of the canvas undrawn.
  pixmap.fill(Qt::transparent);
  {
    // The painter lives in its own scope so it ends before the pixmap is stored and returned.
    QPainter painter(&pixmap);
    PaintArtwork(painter, id, QRectF(QPointF(0, 0), QSizeF(size)));
  }
  // Stored and returned by value; QPixmap shares its data implicitly.
  cache.emplace(key, pixmap);
  return pixmap;
}

}  // namespace tessel::ui
