/*
 * Hands a table's delete command to its delegate and fits the last column to the space left over.
 */
#include "desktop/shell/views/TableViewDeleting.h"

namespace kavrell {

bool routeDeleteToDelegate(QObject* delegate, QObject* sender) {
  auto* deleting = dynamic_cast<TableViewDeleting*>(delegate);
  if (deleting == nullptr) return false;
  deleting->doRemoveSelectedItems(sender);
  return true;
}

void fixLastColumnWidth(QHeaderView& header, int boundsWidth, int intercellSpacing) {
  int count = header.count();
  if (count == 0) return;
  int last = header.logicalIndex(count - 1);
  int width = boundsWidth;
  for (int visual = 0; visual < count - 1; ++visual) {
    int logical = header.logicalIndex(visual);
    if (header.isSectionHidden(logical)) continue;
    // With a width of 300 and shown columns of 100 and 50 at spacing 2, 300 - 102 - 52 leaves 146.
    width -= header.sectionSize(logical) + intercellSpacing;
  }
  header.resizeSection(last, width);
}

}  // namespace kavrell
