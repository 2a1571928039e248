/*
 * Adapts a QMenu to the LanguageMenu interface by addressing items through a path of positions,
 * where each index picks an action at one level and descends into its submenu. At() does the walk;
 * the other methods give zero items, a separator or no change when a path does not resolve.
 */
#include "ui/language_menu.h"

namespace tessel::ui {

QAction* QtLanguageMenu::At(const std::vector<size_t>& path) const {
  QMenu* menu = menu_;
  QAction* action = nullptr;
  for (size_t position : path) {
    if (menu == nullptr) return nullptr;
    const QList<QAction*> actions = menu->actions();
    if (position >= static_cast<size_t>(actions.size())) return nullptr;
    action = actions[static_cast<qsizetype>(position)];
    menu = action->menu();
  }
  return action;
}

size_t QtLanguageMenu::ItemCount(const std::vector<size_t>& path) {
  if (path.empty()) return static_cast<size_t>(menu_->actions().size());
  QAction* action = At(path);
  return action && action->menu() ? static_cast<size_t>(action->menu()->actions().size()) : 0;
}

LanguageMenu::ItemKind QtLanguageMenu::Kind(const std::vector<size_t>& path) {
  QAction* action = At(path);
  if (action == nullptr || action->isSeparator()) return ItemKind::kSeparator;
  return action->menu() ? ItemKind::kSubmenu : ItemKind::kItem;
}

void QtLanguageMenu::SetItemText(const std::vector<size_t>& path, const std::string& text) {
  if (QAction* action = At(path)) action->setText(QString::fromStdString(text));
}

}  // namespace tessel::ui
