/*
 * Takes a snapshot of a browser node for the preview cache, copying what its accessors answer at
 * the time of the call into a plain value.
 */
#include "desktop/browser/model/ShowcaseSubject.h"

#include "desktop/browser/model/ItemBrowserFile.h"
#include "desktop/browser/model/ItemBrowserNode.h"

namespace kavrell {

ShowcaseSubject showcaseSubjectOfNode(ItemBrowserNode& node) {
  ShowcaseSubject subject;
  subject.name = node.name();
  subject.displayName = node.displayName();
  subject.kind = node.kind();
  subject.likeItemIdentifier = node.likeItemIdentifier();
  // The node's class decides this, not isFile(), which is copied separately below.
  subject.isFileEntry = dynamic_cast<ItemBrowserFile*>(&node) != nullptr;
  if (subject.isFileEntry) subject.dataItemIdentifier = node.dataItemIdentifier();
  subject.aggregateSize = node.aggregateSize();
  subject.isContainer = node.isContainer();
  subject.isFile = node.isFile();
  return subject;
}

}  // namespace kavrell
