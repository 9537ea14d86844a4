// BrowsedSample: the sample archive of three captures opened as an archive window opens
// it, browsed at the captured folder, with the view criteria wired to the data model as
// the window wires them and one BrowserItemModel over the browser root. Helpers load a
// row's children as a view does (running the main queue and Qt's events meanwhile) and
// read rows by name. Test support for the views' tests; the test's thread is the main
// thread.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/browser/model/BrowserDataModel.h"
#include "desktop/browser/model/ItemBrowserContainer.h"
#include "desktop/browser/model/RepositoryViewCriteria.h"
#include "desktop/browser/model/testing/OpenedBrowserModel.h"
#include "desktop/browser/model/testing/SampleHistoryArchive.h"
#include "desktop/browser/views/BrowserItemModel.h"
#include "platform/NotificationCenter.h"

namespace kavrell::testing {

// Runs the main queue and Qt's events until the container has loaded (a generous hang
// limit only).
inline void drainUntilLoaded(ItemBrowserContainer& container) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (container.childLoadState() != ItemBrowserContainer::kLoaded && std::chrono::steady_clock::now() < limit) {
    drainMainQueue();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  drainMainQueue();
  QCoreApplication::processEvents();
}

class BrowsedSample : public ::testing::Test {
 protected:
  using Names = std::vector<std::string>;

  void SetUp() override {
    auto criteria = opened.model->viewCriteria();
    criteriaToken = NotificationCenter::defaultCenter().addObserver(
        kRepositoryViewCriteriaDidChangeNotification, static_cast<const void*>(criteria.get()),
        [this](const Notification& n) { opened.model->viewCriteriaDidChangeNotification(n); });
    auto top = opened.containerAt(sharedSampleHistory().tree());
    ASSERT_NE(top, nullptr);
    opened.model->setItemBrowserRootToNodeID(top->likeItemIdentifier());
    root = opened.model->itemBrowserRoot();
    model.setRootContainer(root);
  }
  void TearDown() override { NotificationCenter::defaultCenter().removeObserver(criteriaToken); }

  // Loads the children of a row (the top level for the invalid index) as a view does.
  void fetch(const QModelIndex& parent = {}) {
    if (model.canFetchMore(parent)) model.fetchMore(parent);
    auto container =
        parent.isValid() ? std::dynamic_pointer_cast<ItemBrowserContainer>(model.nodeForIndex(parent)) : root;
    ASSERT_NE(container, nullptr);
    drainUntilLoaded(*container);
  }
  Names rowNames(const QModelIndex& parent = {}) const {
    Names names;
    for (int row = 0; row < model.rowCount(parent); ++row)
      names.push_back(model.data(model.index(row, 0, parent)).toString().toStdString());
    return names;
  }
  QModelIndex rowNamed(const std::string& name, const QModelIndex& parent = {}) const {
    for (int row = 0; row < model.rowCount(parent); ++row) {
      QModelIndex index = model.index(row, 0, parent);
      if (model.data(index).toString().toStdString() == name) return index;
    }
    return {};
  }
  RepositoryViewCriteria& criteria() { return *opened.model->viewCriteria(); }

  OpenedBrowserModel opened{sharedSampleHistory().archive()};
  NotificationCenter::Observer criteriaToken = 0;
  std::shared_ptr<ItemBrowserContainer> root;
  BrowserItemModel model;
};

}  // namespace kavrell::testing
