#pragma once
// The production screen: a row per hub and port with the device's type, its
// layer number, a bar and the last prompt, green or red at the end of a run;
// the success and failure lists; the three counters; the firmware and demo
// choices, upgrade or restore, start, language and exit. It draws a
// ProductionView, forwards clicks to the production model, and is the window
// that the language files relabel (dialog 102).
#include <QWidget>
#include <map>
#include <vector>

#include "app/multi_language.h"
#include "app/production_model.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tessel::ui {

class ImageButton;

// Ids of the production screen's controls (the dialog template's).
enum ProductionControl : int {
  kPrdFirmware = 1000,
  kPrdStart = 1001,
  kPrdDemo = 1002,
  kPrdUpgrade = 1003,
  kPrdRestore = 1004,
  kPrdLanguage = 1005,
  kPrdExit = 1006,
  kPrdTree = 1012,
  kPrdChip = 1016,
  kPrdFirmwareInfo = 1017,
  kPrdLoaderInfo = 1018,
  kPrdSuccessList = 1046,
  kPrdFailureList = 1047,
  kPrdTotalCaption = 1050,
  kPrdTotal = 1051,
  kPrdSuccessCaption = 1052,
  kPrdSuccess = 1053,
  kPrdFailureCaption = 1054,
  kPrdFailure = 1055,
  kPrdDemoTick = 1056,
};

// Columns of the layer tree.
enum TreeColumn { kColDevice = 0, kColType, kColId, kColProgress, kColPrompt, kColCount };

// Item data of the tree's progress column: the percentage (-1 none) and the row's colour.
inline constexpr int kPercentRole = Qt::UserRole + 1;
inline constexpr int kRowColourRole = Qt::UserRole + 2;

class ProductionPage : public QWidget, public LanguageWindow {
  Q_OBJECT
 public:
  ProductionPage(ProductionModel& model, QWidget* parent = nullptr);

  void Render(const ProductionView& view);

  QTreeWidget* Tree() const { return tree_; }
  QTreeWidget* SuccessList() const { return successes_; }
  QTreeWidget* FailureList() const { return failures_; }
  QLabel* Counter(int id) const;
  QWidget* Control(int id) const;
  ImageButton* CloseButton() const { return close_; }
  ImageButton* MinimiseButton() const { return minimise_; }
  void SetWindowTitleText(const QString& title);

  // LanguageWindow (dialog 102)
  void SetTitle(const std::string& text) override;
  bool Controls(std::vector<LanguageControl>& out) override;
  void SetControlText(int id, const std::string& text) override;
  void SetControlFont(int id, const LanguageFont& font) override;
  size_t TreeItemCount(int id, const std::vector<size_t>& path) override;
  void SetTreeItemText(int id, const std::vector<size_t>& path, const std::string& text) override;
  size_t ListColumnCount(int id) override;
  void SetListColumnText(int id, size_t column, const std::string& text) override;
  size_t TabCount(int) override { return 0; }
  void SetTabText(int, size_t, const std::string&) override {}
  int DotsPerInch() const override;

 signals:
  void TitleChanged(const QString& title);
  void LanguageMenuWanted(const QPoint& at);
  void CloseWanted();
  void MinimiseWanted();
  void FirmwareWanted();
  void DemoWanted();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RenderTree(const std::vector<ProductionRow>& rows, const std::string& successText);
  QTreeWidget* MakeList(int id, int columns);
  // The tree's item at a path of child positions from the top (null: none).
  QTreeWidgetItem* TreeItem(const std::vector<size_t>& path) const;

  ProductionModel& model_;
  std::map<int, QWidget*> controls_;
  QTreeWidget* tree_ = nullptr;
  QTreeWidget* successes_ = nullptr;
  QTreeWidget* failures_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* help_ = nullptr;
  QLabel* firmwarePath_ = nullptr;
  QLabel* demoPath_ = nullptr;
  ImageButton* close_ = nullptr;
  ImageButton* minimise_ = nullptr;
  // Texts the language file gave; the model's texts win where it has one.
  std::string firmwareCaption_;
  std::map<std::vector<size_t>, std::string> treeTexts_;
  std::map<std::pair<int, size_t>, std::string> columnTexts_;
  std::vector<std::string> treeLayers_;  // the layers of the tree's rows, in order
};

}  // namespace tessel::ui
