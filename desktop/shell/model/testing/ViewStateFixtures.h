// Stand-ins for the interface objects whose view state the tests and the fuzz target
// capture and restore: plain and identified views, a split-view-like view with its own
// state, a view that can read its state but not set it, controllers with nested
// controllers, and a window of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/model/WBPersistentViewDocumentWindow.h"

namespace kavrell::testing {

class StandInView : public RestorableView, public UserInterfaceItemIdentification {
 public:
  explicit StandInView(std::optional<std::string> identifier = std::nullopt) : identifier_(std::move(identifier)) {}

  template <class View>
  View* add(std::unique_ptr<View> view) {
    view->parent_ = this;
    View* raw = view.get();
    children_.push_back(std::move(view));
    return raw;
  }

  RestorableView* superview() const override { return parent_; }
  std::vector<RestorableView*> subviews() const override {
    std::vector<RestorableView*> views;
    for (const auto& child : children_) views.push_back(child.get());
    return views;
  }
  std::optional<std::string> userInterfaceIdentifier() const override { return identifier_; }

  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r("StandInView");
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }

 private:
  std::optional<std::string> identifier_;
  StandInView* parent_ = nullptr;
  std::vector<std::unique_ptr<StandInView>> children_;
};

// Keeps a state of its own, as split views and tables do.
class StandInStateView : public StandInView, public WBVisualStatePreserving {
 public:
  using StandInView::StandInView;
  PlistValue state;

  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r = [] {
      KeyPathRegistry reg("StandInStateView", &StandInView::registry());
      reg.value<StandInStateView>(
          "persistentViewState", [](const StandInStateView& v) { return v.state; },
          [](StandInStateView& v, const PlistValue& value) { v.state = value; });
      return reg;
    }();
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

// Answers persistentViewState but cannot set it: it has nothing to restore.
class StandInReadOnlyView : public StandInView, public WBVisualStatePreserving {
 public:
  using StandInView::StandInView;
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r = [] {
      KeyPathRegistry reg("StandInReadOnlyView", &StandInView::registry());
      reg.value<StandInReadOnlyView>("persistentViewState", [](const StandInReadOnlyView&) { return "fixed"; });
      return reg;
    }();
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

class StandInInnerController : public KeyValueObservable, public WBVisualStatePreserving {
 public:
  PlistValue iconSize = 32;
  std::optional<std::vector<std::string>> persistantStateKeyPaths() const override {
    return std::vector<std::string>{"iconSize"};
  }
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r = [] {
      KeyPathRegistry reg("StandInInnerController");
      reg.value<StandInInnerController>(
          "iconSize", [](const StandInInnerController& c) { return c.iconSize; },
          [](StandInInnerController& c, const PlistValue& v) { c.iconSize = v; });
      return reg;
    }();
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

// Names its state by key paths, one of them a nested controller.
class StandInController : public KeyValueObservable, public WBVisualStatePreserving {
 public:
  PlistValue sidebarTag = 1;
  PlistValue detailLevel = 2;
  std::unique_ptr<StandInInnerController> inner = std::make_unique<StandInInnerController>();

  std::optional<std::vector<std::string>> persistantStateKeyPaths() const override {
    return std::vector<std::string>{"sidebarTag", "detailLevel", "inner"};
  }
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r = [] {
      KeyPathRegistry reg("StandInController");
      reg.value<StandInController>(
          "sidebarTag", [](const StandInController& c) { return c.sidebarTag; },
          [](StandInController& c, const PlistValue& v) { c.sidebarTag = v; });
      reg.value<StandInController>(
          "detailLevel", [](const StandInController& c) { return c.detailLevel; },
          [](StandInController& c, const PlistValue& v) { c.detailLevel = v; });
      reg.child<StandInController>("inner", [](const StandInController& c) { return c.inner.get(); });
      return reg;
    }();
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

// Another controller class: records of StandInController are not restored into it.
class StandInOtherController : public StandInController {
 public:
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r("StandInOtherController");
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

// Derives from StandInController: its records are restored into it.
class StandInDerivedController : public StandInController {
 public:
  static const KeyPathRegistry& registry() {
    static const KeyPathRegistry r("StandInDerivedController", &StandInController::registry());
    return r;
  }
  const KeyPathRegistry& keyPathRegistry() const override { return registry(); }
};

// The window's parts, owned by the window itself; its content view tree is:
//   content
//     StandInView "left"        -> StandInStateView "split"
//     StandInView (no id)       -> StandInStateView (no id), StandInStateView (no id)
//     StandInReadOnlyView
template <class Base>
class StandInWindowOf : public Base {
 public:
  template <class... Args>
  explicit StandInWindowOf(Args&&... args) : Base(std::forward<Args>(args)...) {
    auto* left = content->add(std::make_unique<StandInView>("left"));
    split = left->add(std::make_unique<StandInStateView>("split"));
    auto* group = content->add(std::make_unique<StandInView>());
    firstTwin = group->add(std::make_unique<StandInStateView>());
    secondTwin = group->add(std::make_unique<StandInStateView>());
    content->add(std::make_unique<StandInReadOnlyView>());
  }

  KeyValueObservable* windowDelegate() const override { return delegate; }
  KeyValueObservable* windowController() const override { return controller.get(); }
  KeyValueObservable* contentViewController() const override { return contentController.get(); }
  RestorableView* contentView() const override { return content.get(); }
  ViewStateRect frame() const override { return frame_; }
  void setFrame(const ViewStateRect& frame) override { frame_ = frame; }

  ViewStateRect frame_{10, 20, 640, 480};
  std::unique_ptr<StandInController> controller = std::make_unique<StandInController>();
  std::unique_ptr<StandInController> contentController = std::make_unique<StandInController>();
  std::unique_ptr<StandInController> separateDelegate = std::make_unique<StandInController>();
  KeyValueObservable* delegate = separateDelegate.get();
  std::unique_ptr<StandInView> content = std::make_unique<StandInView>("content");
  StandInStateView* split = nullptr;
  StandInStateView* firstTwin = nullptr;
  StandInStateView* secondTwin = nullptr;
};

using StandInWindow = StandInWindowOf<WBPersistentViewWindow>;

}  // namespace kavrell::testing
