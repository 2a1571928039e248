/*
 * Builds the production screen's widgets, draws a ProductionView into them, and applies the
 * language files' relabelling. The constructor lays out the title band, the tool row, the layer
 * tree, the three counters, the success and failure lists and the help line, and records each
 * relabellable widget in controls_ under its dialog id. Clicks go either straight to the model or
 * out as signals. Render rewrites every text, list and counter from the view on each call, but
 * RenderTree rebuilds the tree's items only when its set of rows changes. Texts set by the
 * language file are kept in firmwareCaption_, treeTexts_ and columnTexts_, and Render reapplies
 * them wherever the view gives nothing better.
 */
#include "ui/production_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/ui_colour.h"
#include "ui/fonts.h"
#include "ui/image_button.h"
#include "ui/wizard_page.h"

namespace tessel::ui {

namespace {

// The constructor's band widget and paintEvent's grey strip both use this height, so the painted
// strip lies exactly under the band's title and buttons.
constexpr int kBandHeight = 30;
const QColor kBandColour(0xE5, 0xE5, 0xE5);

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The progress column: a bar with the percentage, blue while the run goes
// on, then in the row's colour.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The default paint runs first to draw the item's background. The bar is drawn on top only when
  // kPercentRole holds a value of 0 or more; an invalid QVariant counts as -1 and draws nothing. A
  // row colour turns the blue fill into that colour, darkened by 15%.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    const QVariant percentData = index.data(kPercentRole);
    const int percent = percentData.isValid() ? percentData.toInt() : -1;
    if (percent < 0) return;
    const QVariant colourData = index.data(kRowColourRole);
    QColor fill(0x2D, 0x8C, 0xF0);
    if (colourData.isValid()) fill = ColourOf(colourData.toUInt()).darker(115);
    const QRectF bar = QRectF(option.rect).adjusted(6, 6, -6, -6);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(0xE6, 0xEA, 0xF0));
    painter->drawRoundedRect(bar, 4, 4);
    painter->setBrush(fill);
    // The fill width is clamped to 0–100%. For example, a 150 px column gives a 138 px bar after
    // the 6 px insets, and 40% fills 55.2 px of it.
    painter->drawRoundedRect(QRectF(bar.topLeft(), QSizeF(bar.width() * qBound(0, percent, 100) / 100.0, bar.height())),
                             4, 4);
    // Above 55% the fill reaches under the centred text, so the text switches to white to stay
    // readable.
    painter->setPen(percent > 55 ? Qt::white : QColor(0x33, 0x33, 0x33));
    painter->drawText(bar, Qt::AlignCenter, QStringLiteral("%1%").arg(percent));
    painter->restore();
  }
};

// Buttons take no focus, so clicking one leaves keyboard focus where it was. The "control<id>"
// object name follows the same pattern as every other registered control.
QPushButton* MakeButton(QWidget* parent, int id) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QStringLiteral("control%1").arg(id));
  button->setFocusPolicy(Qt::NoFocus);
  button->setMinimumHeight(30);
  return button;
}

// "00000" shows only until the first Render sets the counter from the view. The colour comes from
// a style sheet, so it overrides the palette.
QLabel* MakeCounter(QWidget* parent, int id, const QColor& colour) {
  auto* label = new QLabel(QStringLiteral("00000"), parent);
  label->setObjectName(QStringLiteral("control%1").arg(id));
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPixelSize(30);
  font.setBold(true);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
  return label;
}

}  // namespace

// The outer layout has no margins or spacing, so the band sits flush at the top over the strip
// that paintEvent fills.
ProductionPage::ProductionPage(ProductionModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFont(ArtworkFont(UiLang::kZhCn, 13, QFont::Normal));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // The top band with the title and the window buttons, as in the wizard.
  auto* band = new QWidget(this);
  band->setFixedHeight(kBandHeight);
  auto* bandRow = new QHBoxLayout(band);
  bandRow->setContentsMargins(10, 0, 2, 0);
  title_ = new QLabel(band);
  // The label ignores mouse events, so a press on the title goes to the widget beneath it instead
  // of stopping at the label.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);
  title_->setStyleSheet(QStringLiteral("color: #6E6E6E;"));
  title_->setFont(WizardQFont(WizardFont::kYaHei20, UiLang::kZhCn));
  minimise_ = new ImageButton(band);
  minimise_->SetFaces({202, 201, 200, 203});
  minimise_->setFixedSize(26, 26);
  close_ = new ImageButton(band);
  close_->SetFaces({198, 197, 196, 199});
  close_->setFixedSize(26, 26);
  bandRow->addWidget(title_, 1);
  bandRow->addWidget(minimise_, 0, Qt::AlignTop);
  bandRow->addSpacing(4);
  bandRow->addWidget(close_, 0, Qt::AlignTop);
  // Close and minimise only emit signals; the page never closes or minimises itself.
  connect(close_, &QAbstractButton::clicked, this, &ProductionPage::CloseWanted);
  connect(minimise_, &QAbstractButton::clicked, this, &ProductionPage::MinimiseWanted);
  outer->addWidget(band);

  auto* body = new QWidget(this);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(14, 10, 14, 10);
  column->setSpacing(10);
  outer->addWidget(body, 1);

  // Choices and commands.
  auto* tools = new QHBoxLayout();
  tools->setSpacing(8);
  auto* firmware = MakeButton(body, kPrdFirmware);
  connect(firmware, &QPushButton::clicked, this, &ProductionPage::FirmwareWanted);
  auto* info = new QVBoxLayout();
  info->setSpacing(2);
  firmwarePath_ = new QLabel(body);
  firmwarePath_->setObjectName(QStringLiteral("firmwarePath"));
  firmwarePath_->setStyleSheet(QStringLiteral("color: #333;"));
  auto* infoRow = new QHBoxLayout();
  infoRow->setSpacing(14);
  // These three labels are registered so that Render can fill them with firmware information and
  // the language file can give them captions.
  for (int id : {kPrdChip, kPrdFirmwareInfo, kPrdLoaderInfo}) {
    auto* label = new QLabel(body);
    label->setObjectName(QStringLiteral("control%1").arg(id));
    label->setStyleSheet(QStringLiteral("color: #6E6E6E;"));
    infoRow->addWidget(label);
    controls_[id] = label;
  }
  infoRow->addStretch(1);
  info->addWidget(firmwarePath_);
  info->addLayout(infoRow);
  auto* demo = MakeButton(body, kPrdDemo);
  connect(demo, &QPushButton::clicked, this, &ProductionPage::DemoWanted);
  auto* tick = new QCheckBox(body);
  tick->setObjectName(QStringLiteral("control%1").arg(kPrdDemoTick));
  tick->setFocusPolicy(Qt::NoFocus);
  // The tick sends the model's current demo path with the new tick state, so ticking never changes
  // the path itself.
  connect(tick, &QCheckBox::clicked, this, [this](bool ticked) {
    model_.ChooseDemo(model_.View().demoPath, ticked);
  });
  demoPath_ = new QLabel(body);
  demoPath_->setObjectName(QStringLiteral("demoPath"));
  demoPath_->setStyleSheet(QStringLiteral("color: #6E6E6E;"));
  // Render elides the demo path to this same maximum width.
  demoPath_->setMaximumWidth(180);
  auto* upgrade = new QRadioButton(body);
  upgrade->setObjectName(QStringLiteral("control%1").arg(kPrdUpgrade));
  auto* restore = new QRadioButton(body);
  restore->setObjectName(QStringLiteral("control%1").arg(kPrdRestore));
  for (QRadioButton* r : {upgrade, restore}) r->setFocusPolicy(Qt::NoFocus);
  // Each radio only informs the model. Render then checks whichever radio matches v.restore, so
  // the model's state decides what is shown.
  connect(upgrade, &QRadioButton::clicked, this, [this] { model_.SetRestore(false); });
  connect(restore, &QRadioButton::clicked, this, [this] { model_.SetRestore(true); });
  auto* language = MakeButton(body, kPrdLanguage);
  connect(language, &QPushButton::clicked, this,
          [this, language] { emit LanguageMenuWanted(language->mapToGlobal(QPoint(0, language->height()))); });
  auto* start = MakeButton(body, kPrdStart);
  start->setMinimumWidth(110);
  start->setStyleSheet(QStringLiteral(
      "QPushButton { background: #2D8CF0; color: white; border: none; border-radius: 4px; padding: 4px 16px;"
      " font-weight: bold; } QPushButton:pressed { background: #1C6FC9; }"));
  connect(start, &QPushButton::clicked, this, [this] { model_.OnStart(); });
  auto* exit = MakeButton(body, kPrdExit);
  connect(exit, &QPushButton::clicked, this, &ProductionPage::CloseWanted);
  tools->addWidget(firmware);
  tools->addLayout(info, 1);
  tools->addWidget(demo);
  tools->addWidget(tick);
  tools->addWidget(demoPath_);
  tools->addSpacing(10);
  tools->addWidget(upgrade);
  tools->addWidget(restore);
  tools->addSpacing(10);
  tools->addWidget(language);
  tools->addWidget(start);
  tools->addWidget(exit);
  column->addLayout(tools);
  // Control() can find only the widgets registered here. Render's static_casts depend on every id
  // it uses being in controls_ with the type listed here.
  for (auto [id, w] : std::initializer_list<std::pair<int, QWidget*>>{{kPrdFirmware, firmware},
                                                                      {kPrdStart, start},
                                                                      {kPrdDemo, demo},
                                                                      {kPrdUpgrade, upgrade},
                                                                      {kPrdRestore, restore},
                                                                      {kPrdLanguage, language},
                                                                      {kPrdExit, exit},
                                                                      {kPrdDemoTick, tick}})
    controls_[id] = w;

  auto* lists = new QHBoxLayout();
  lists->setSpacing(12);
  tree_ = new QTreeWidget(body);
  tree_->setObjectName(QStringLiteral("control%1").arg(kPrdTree));
  tree_->setColumnCount(kColCount);
  // The delegate is parented to the tree, so it is deleted with it. It paints only the progress
  // column.
  tree_->setItemDelegateForColumn(kColProgress, new ProgressDelegate(tree_));
  tree_->setRootIsDecorated(true);
  tree_->setUniformRowHeights(true);
  tree_->setSelectionMode(QAbstractItemView::NoSelection);
  tree_->setFocusPolicy(Qt::NoFocus);
  tree_->header()->setStretchLastSection(true);
  tree_->setColumnWidth(kColDevice, 170);
  tree_->setColumnWidth(kColType, 70);
  tree_->setColumnWidth(kColId, 44);
  tree_->setColumnWidth(kColProgress, 150);
  tree_->setStyleSheet(QStringLiteral("QTreeWidget::item { height: 24px; }"));
  controls_[kPrdTree] = tree_;
  lists->addWidget(tree_, 3);

  auto* right = new QVBoxLayout();
  right->setSpacing(8);
  auto* counters = new QHBoxLayout();
  // Each entry pairs a caption label id with its counter id and the counter's colour.
  const struct {
    int caption, value;
    QColor colour;
  } counterIds[] = {{kPrdTotalCaption, kPrdTotal, QColor(0x33, 0x33, 0x33)},
                    {kPrdSuccessCaption, kPrdSuccess, QColor(0x19, 0xA0, 0x5A)},
                    {kPrdFailureCaption, kPrdFailure, QColor(0xD9, 0x36, 0x0B)}};
  for (const auto& c : counterIds) {
    auto* box = new QVBoxLayout();
    box->setSpacing(0);
    auto* caption = new QLabel(body);
    caption->setObjectName(QStringLiteral("control%1").arg(c.caption));
    caption->setAlignment(Qt::AlignCenter);
    caption->setStyleSheet(QStringLiteral("color: #6E6E6E;"));
    auto* value = MakeCounter(body, c.value, c.colour);
    box->addWidget(caption);
    box->addWidget(value);
    counters->addLayout(box);
    controls_[c.caption] = caption;
    controls_[c.value] = value;
  }
  right->addLayout(counters);
  // Both lists get three columns; Render sets their header texts.
  successes_ = MakeList(kPrdSuccessList, 3);
  failures_ = MakeList(kPrdFailureList, 3);
  right->addWidget(successes_, 1);
  right->addWidget(failures_, 1);
  lists->addLayout(right, 2);
  column->addLayout(lists, 1);

  help_ = new QLabel(body);
  help_->setObjectName(QStringLiteral("help"));
  help_->setWordWrap(true);
  help_->setStyleSheet(QStringLiteral("color: #6E6E6E;"));
  column->addWidget(help_);
}

// Only the first two columns get a fixed width (80 and 44 px); the last one stretches. The list is
// registered so the language calls can reach it by id.
QTreeWidget* ProductionPage::MakeList(int id, int columns) {
  auto* list = new QTreeWidget(this);
  list->setObjectName(QStringLiteral("control%1").arg(id));
  list->setColumnCount(columns);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::NoFocus);
  list->setColumnWidth(0, 80);
  list->setColumnWidth(1, 44);
  controls_[id] = list;
  return list;
}

// Returns null for any id that the constructor did not register.
QWidget* ProductionPage::Control(int id) const {
  const auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// qobject_cast gives null when the id belongs to a widget that is not a QLabel.
QLabel* ProductionPage::Counter(int id) const { return qobject_cast<QLabel*>(Control(id)); }

void ProductionPage::SetWindowTitleText(const QString& title) { title_->setText(title); }

// The band widget paints no background of its own, so this grey strip shows through it.
void ProductionPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0xF7, 0xF8, 0xFA));
  painter.fillRect(QRect(0, 0, width(), kBandHeight), kBandColour);
}

void ProductionPage::Render(const ProductionView& v) {
  const LegacyTexts& c = v.captions;
  // For each column the language file's text for (id, column) wins if it is non-empty; otherwise
  // the view's caption is used. The headers are reset only when the first or the last label
  // differs from what is shown.
  auto header = [this](QTreeWidget* list, int id, std::initializer_list<std::string> captions) {
    QStringList texts;
    size_t column = 0;
    for (const std::string& caption : captions) {
      const auto given = columnTexts_.find({id, column++});
      // A language file without the header's text leaves the column its caption.
      texts << Q(given != columnTexts_.end() && !given->second.empty() ? given->second : caption);
    }
    if (list->headerItem()->text(0) != texts[0] || list->headerItem()->text(texts.size() - 1) != texts.back())
      list->setHeaderLabels(texts);
  };
  // The five captions follow TreeColumn's order, from kColDevice to kColPrompt.
  header(tree_, kPrdTree, {c.deviceList, c.deviceType, c.id, c.process, c.prompt});
  header(successes_, kPrdSuccessList, {c.deviceList, c.id, c.timeText});
  header(failures_, kPrdFailureList, {c.deviceList, c.id, c.resultText});

  RenderTree(v.rows, c.successText);

  // Both lists are cleared and refilled on every render, so they keep nothing between views.
  successes_->clear();
  for (const SuccessRecord& s : v.successes) {
    auto* item = new QTreeWidgetItem(successes_, {Q(s.layer), QString::number(s.layerNumber), Q(s.DurationText())});
    item->setForeground(0, QColor(0x19, 0xA0, 0x5A));
  }
  failures_->clear();
  for (const FailureRecord& f : v.failures) {
    auto* item = new QTreeWidgetItem(failures_, {Q(f.layer), QString::number(f.layerNumber), Q(f.message)});
    item->setForeground(0, QColor(0xD9, 0x36, 0x0B));
    item->setToolTip(2, Q(f.message));
  }

  static_cast<QLabel*>(Control(kPrdTotal))->setText(Q(v.counters.total));
  static_cast<QLabel*>(Control(kPrdSuccess))->setText(Q(v.counters.success));
  static_cast<QLabel*>(Control(kPrdFailure))->setText(Q(v.counters.failure));
  static_cast<QLabel*>(Control(kPrdSuccessCaption))->setText(Q(c.successText));
  static_cast<QLabel*>(Control(kPrdFailureCaption))->setText(Q(c.failText));

  static_cast<QPushButton*>(Control(kPrdStart))->setText(Q(v.startCaption));
  // An empty button text in the view falls back to the caption that SetControlText stored from the
  // language file.
  static_cast<QPushButton*>(Control(kPrdFirmware))->setText(Q(v.firmwareButton.empty() ? firmwareCaption_ : v.firmwareButton));
  // Only the choices depend on choicesEnabled; start, language and exit are never disabled here.
  for (int id : {kPrdFirmware, kPrdDemo, kPrdUpgrade, kPrdRestore, kPrdDemoTick}) Control(id)->setEnabled(v.choicesEnabled);
  // The radios share a parent and are auto-exclusive, so checking one unchecks the other.
  static_cast<QRadioButton*>(Control(v.restore ? kPrdRestore : kPrdUpgrade))->setChecked(true);
  static_cast<QCheckBox*>(Control(kPrdDemoTick))->setChecked(v.demoTicked);
  firmwarePath_->setText(Q(v.firmwarePath));
  // Eliding on the left keeps the end of the path within 180 px, measured with the page's font
  // metrics.
  demoPath_->setText(fontMetrics().elidedText(Q(v.demoPath), Qt::ElideLeft, demoPath_->maximumWidth()));
  const std::string* info[] = {&v.firmwareInfo.chip, &v.firmwareInfo.firmware, &v.firmwareInfo.loader};
  const std::string* captions[] = {&c.chipCaption, &c.firmwareCaption, &c.loaderCaption};
  const int infoIds[] = {kPrdChip, kPrdFirmwareInfo, kPrdLoaderInfo};
  // Each info label shows the firmware's value, or the language caption while that value is empty.
  for (int i = 0; i < 3; ++i)
    static_cast<QLabel*>(Control(infoIds[i]))->setText(Q(info[i]->empty() ? *captions[i] : *info[i]));
  help_->setText(Q(c.help));
}

void ProductionPage::RenderTree(const std::vector<ProductionRow>& rows, const std::string& successText) {
  std::vector<std::string> layers;
  // Each row is keyed by its layer and caption, so a rename or a hub or port coming or going
  // triggers a rebuild.
  for (const ProductionRow& r : rows) layers.push_back(r.layer + "|" + r.caption);
  // The rows change their texts far more often than their set: rebuild only
  // when hubs or ports came or went.
  if (layers != treeLayers_ || tree_->topLevelItemCount() == 0) {
    tree_->clear();
    auto* computer = new QTreeWidgetItem(tree_);
    std::vector<QTreeWidgetItem*> parents{computer};
    for (const ProductionRow& r : rows) {
      // parents[d] is the parent for a row at depth d. For depths 0,1,1,0, hub A goes under the
      // computer, both ports go under A, and the last hub goes under the computer again, because
      // resize drops the deeper entries.
      parents.resize(static_cast<size_t>(r.depth) + 1);
      auto* item = new QTreeWidgetItem(parents.back());
      parents.push_back(item);
    }
    tree_->expandAll();
    treeLayers_ = layers;
  }
  QTreeWidgetItem* computer = tree_->topLevelItem(0);
  // Path {0} is the language file's text for the top item; without one, the view's "my computer"
  // caption is used.
  const auto computerText = treeTexts_.find({0});
  computer->setText(kColDevice, Q(computerText != treeTexts_.end() ? computerText->second
                                                                   : model_.View().captions.myComputer));
  // The items below the computer in the order they were made: depth first, as the rows come.
  QTreeWidgetItemIterator next(computer);
  for (const ProductionRow& r : rows) {
    QTreeWidgetItem* item = *++next;
    if (item == nullptr) break;
    item->setText(kColDevice, Q(r.caption));
    item->setText(kColType, Q(r.typeText));
    // Only ports show a layer number; hubs leave the id column empty.
    item->setText(kColId, r.isPort ? QString::number(r.layerNumber) : QString());
    // A run that ended well stays green after its device's final reset,
    // which leaves the row without colour and text.
    const bool succeeded = r.isPort && r.outcome == RunOutcome::kSucceeded;
    std::optional<uint32_t> colour = r.colour;
    if (!colour && succeeded) colour = kColourPass;
    const std::string& prompt = r.text.empty() && succeeded ? successText : r.text;
    item->setText(kColPrompt, Q(prompt));
    item->setToolTip(kColPrompt, Q(prompt));
    // Rows without a bar get an invalid QVariant, so the delegate skips them and no old bar
    // lingers.
    const bool showBar = r.isPort && r.percent >= 0 && (!r.typeText.empty() || colour);
    item->setData(kColProgress, kPercentRole, showBar ? QVariant(r.percent) : QVariant());
    item->setData(kColProgress, kRowColourRole, colour ? QVariant(*colour) : QVariant());
    // A default QBrush clears any tint from earlier renders; a coloured row gets its colour at
    // alpha 55 of 255.
    QBrush background;
    if (colour) {
      QColor tint = ColourOf(*colour);
      tint.setAlpha(55);
      background = tint;
    }
    for (int col = 0; col < kColCount; ++col) item->setBackground(col, background);
    // Rows with a device type get a bold device name.
    QFont font = item->font(kColDevice);
    font.setBold(!r.typeText.empty());
    item->setFont(kColDevice, font);
  }
}

// --- Relabelling by the language files ---------------------------------------

void ProductionPage::SetTitle(const std::string& text) { emit TitleChanged(Q(text)); }

// Any button, including the radios and the tick, is reported as kButton. The counter values are
// reported as kOther because Render fills them. Always returns true.
bool ProductionPage::Controls(std::vector<LanguageControl>& out) {
  for (const auto& [id, w] : controls_) {
    LanguageControlKind kind = LanguageControlKind::kOther;
    if (id == kPrdTree) kind = LanguageControlKind::kTreeView;
    else if (id == kPrdSuccessList || id == kPrdFailureList) kind = LanguageControlKind::kListView;
    else if (qobject_cast<QAbstractButton*>(w)) kind = LanguageControlKind::kButton;
    // The counters' numbers and the firmware information are filled by the
    // screen; only captions are the language's.
    else if (id == kPrdChip || id == kPrdFirmwareInfo || id == kPrdLoaderInfo || id == kPrdTotalCaption ||
             id == kPrdSuccessCaption || id == kPrdFailureCaption)
      kind = LanguageControlKind::kLabel;
    out.push_back({id, kind});
  }
  return true;
}

// The firmware caption is stored because Render replaces the button's text whenever the view has
// one. Render also rewrites other ids, such as start and the counter captions, on its next call.
// Widgets that are neither buttons nor labels ignore the text.
void ProductionPage::SetControlText(int id, const std::string& text) {
  if (id == kPrdFirmware) firmwareCaption_ = text;
  QWidget* w = Control(id);
  if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(Q(text));
  else if (auto* label = qobject_cast<QLabel*>(w)) label->setText(Q(text));
}

// An empty face leaves the font unchanged. The height's sign is dropped and its magnitude used as
// the pixel size, with a CJK family as fallback.
void ProductionPage::SetControlFont(int id, const LanguageFont& font) {
  QWidget* w = Control(id);
  if (w == nullptr || font.face.empty()) return;
  QFont f = w->font();
  f.setFamilies({Q(font.face), QStringLiteral("Noto Sans CJK SC")});
  f.setPixelSize(qAbs(font.height));
  w->setFont(f);
}

// path[0] picks the top-level item and each later entry picks a child. For example, {0, 1} is the
// computer's second child. An index out of range yields null.
QTreeWidgetItem* ProductionPage::TreeItem(const std::vector<size_t>& path) const {
  if (path.empty()) return nullptr;
  QTreeWidgetItem* item = tree_->topLevelItem(static_cast<int>(path[0]));
  for (size_t i = 1; item && i < path.size(); ++i) item = item->child(static_cast<int>(path[i]));
  return item;
}

// Only the layer tree reports items; an empty path counts top-level items, which is one once the
// tree is built.
size_t ProductionPage::TreeItemCount(int id, const std::vector<size_t>& path) {
  if (id != kPrdTree) return 0;
  if (path.empty()) return static_cast<size_t>(tree_->topLevelItemCount());
  QTreeWidgetItem* item = TreeItem(path);
  return item ? static_cast<size_t>(item->childCount()) : 0;
}

// Only the stored text for {0} is read back by RenderTree. Other rows' device texts are replaced
// by the view's captions on the next render.
void ProductionPage::SetTreeItemText(int id, const std::vector<size_t>& path, const std::string& text) {
  if (id != kPrdTree || path.empty()) return;
  treeTexts_[path] = text;
  if (QTreeWidgetItem* item = TreeItem(path)) item->setText(kColDevice, Q(text));
}

size_t ProductionPage::ListColumnCount(int id) {
  auto* list = qobject_cast<QTreeWidget*>(Control(id));
  return list ? static_cast<size_t>(list->columnCount()) : 0;
}

// The text is shown at once and also stored, so Render's header lambda prefers it over the view's
// caption.
void ProductionPage::SetListColumnText(int id, size_t column, const std::string& text) {
  auto* list = qobject_cast<QTreeWidget*>(Control(id));
  if (list == nullptr) return;
  columnTexts_[{id, column}] = text;
  list->headerItem()->setText(static_cast<int>(column), Q(text));
}

// Uses the screen's logical DPI, rounded, or 96 while the page is on no screen.
int ProductionPage::DotsPerInch() const {
  const QScreen* s = screen();
  return s ? qRound(s->logicalDotsPerInchY()) : 96;
}

}  // namespace tessel::ui
