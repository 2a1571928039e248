#pragma once
// A Qt menu as the language files see it: items by position, submenus
// within, separators left alone.
#include <QMenu>

#include "app/multi_language.h"

namespace tessel::ui {

class QtLanguageMenu : public LanguageMenu {
 public:
  explicit QtLanguageMenu(QMenu* menu) : menu_(menu) {}
  size_t ItemCount(const std::vector<size_t>& path) override;
  ItemKind Kind(const std::vector<size_t>& path) override;
  void SetItemText(const std::vector<size_t>& path, const std::string& text) override;

 private:
  // The action at path (null for the menu itself or a position out of range).
  QAction* At(const std::vector<size_t>& path) const;
  QMenu* menu_;
};

}  // namespace tessel::ui
