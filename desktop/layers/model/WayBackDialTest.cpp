/*
 * Drives the dial with bare angles and distances and checks the pointer it answers, the order of
 * its notices, the shade moves sent to two recording hosts, and the range a release commits. The
 * fixture tests share one order of calls: start, a first track that fixes where the spiral is
 * anchored, layOut, more tracking, and in several of them end. Dates are seconds since the
 * reference date, and layers are addressed by position in the laid-out list, oldest first. The
 * last test leaves the dial out and walks a bare layout.
 */
#include "desktop/layers/model/WayBackDial.h"

#include <gtest/gtest.h>

#include <cmath>

#include "desktop/layers/model/SpiralAngles.h"

namespace kavrell {
namespace {

constexpr double kDay = 86400;
constexpr double kFar = 300;  // a pointer distance well outside the dead radius

// Serves as both the calendar's and the list's host. It logs calls in order and keeps the last
// date for each side, so a date set by a test or by the dial is what shadeDate answers next.
class RecordingShades : public WayBackShadeHost {
 public:
  void setShadeDate(bool top, const std::optional<PlistDate>& date, bool animated) override {
    // The log holds the side and the animation but not the date, which is checked through topDate
    // and bottomDate.
    calls.push_back(std::string(top ? "top" : "bottom") + (animated ? " animated" : ""));
    (top ? topDate : bottomDate) = date;
  }
  std::optional<PlistDate> shadeDate(bool top) const override { return top ? topDate : bottomDate; }
  void positionShadesWithAnimation(bool animated) override { calls.push_back(animated ? "position animated" : "position"); }
  void scrollToShadesPreferringTop(bool) override { calls.push_back("scroll"); }

  std::vector<std::string> calls;
  std::optional<PlistDate> topDate;
  std::optional<PlistDate> bottomDate;
};

// Numbers run on from firstNumber, so three dates with 4 become layers 4, 5 and 6 at positions 0,
// 1 and 2. The items stay empty.
std::vector<WayBackLayerInfo> layersAt(const std::vector<double>& dates, int64_t firstNumber = 0) {
  std::vector<WayBackLayerInfo> layers;
  for (size_t k = 0; k < dates.size(); ++k) layers.push_back({firstNumber + int64_t(k), dates[k], {}});
  return layers;
}

PlistDate dateAt(double seconds) { return WayBackLayerInfo::dateFromReferenceSeconds(seconds); }

class WayBackDialTest : public testing::Test {
 protected:
  void SetUp() override {
    dial.layout().setBounds({0, 0, 900, 900});
    dial.layout().setSizesForSide(900);
    // Counts the requests instead of arming a timer, so shadeScrollTime is not called here.
    dial.setShadeScrollRequest([this] { ++scrollRequests; });
  }
  // The track must come before layOut: its angle becomes the anchor at which the initially dialled
  // layer's mark is placed.
  void startAt(double angle) {
    dial.start(calendar, list);
    dial.track(angle, kFar);
  }
  // The pointer turns in small steps, as a hand does, from its angle to the target:
  // counterclockwise (back in time) or clockwise.
  void turnTo(double from, double to, bool back) {
    // Signed turn: positive is counterclockwise, to older layers, and negative is clockwise, to
    // newer ones.
    const double turn = back ? DegreesAfter(to, from) : -DegreesAfter(from, to);
    // Steps of 4 degrees that stop short of the target. A turn of 10 tracks offsets 0, 4 and 8,
    // and the call after the loop lands exactly on the target.
    for (double done = 0; std::abs(done) < std::abs(turn); done += turn > 0 ? 4 : -4) dial.track(from + done, kFar);
    dial.track(to, kFar);
  }
  // Takes a position in the layout, not a layer number. A layer's mark is the end angle of its
  // segment.
  double markOf(size_t layer) const { return dial.layout().layerSegments()[layer].endAngle(); }
  // The angle a given share of the way back from a layer's mark to the older one.
  double between(size_t layer, double share) const {
    // Share 0 is the layer's own mark and 1 the older neighbour's. With a mark at 40 and an arc of
    // 100, a share of 0.25 gives 65.
    return NormalizeDegrees(markOf(layer) + dial.layout().layerSegments()[layer].arc() * share);
  }

  WayBackDial dial;
  std::shared_ptr<RecordingShades> calendar = std::make_shared<RecordingShades>();
  std::shared_ptr<RecordingShades> list = std::make_shared<RecordingShades>();
  int scrollRequests = 0;
  // The newer pair lies 43200 s apart, under kTimeShownWithin, and the older pair 432000 s, over
  // it, so both states of the time field can be reached.
  const std::vector<double> dates{1e8, 1e8 + 5 * kDay, 1e8 + 5.5 * kDay};
};

TEST_F(WayBackDialTest, BeforeTheLayoutThePointerOnlyAims) {
  dial.start(calendar, list);
  EXPECT_EQ(dial.statusText(), WayBackDial::kScanningText);
  // A distance equal to kDeadRadius still counts as within it.
  EXPECT_FALSE(dial.track(77, 20));  // within the dead radius: nothing
  const auto pointer = dial.track(77, kFar);
  ASSERT_TRUE(pointer);
  EXPECT_DOUBLE_EQ(dial.layout().anchorAngle(), 77);
  EXPECT_DOUBLE_EQ(pointer->diameter, 2 * std::ceil(dial.layout().outerRadius()));
  // No layer gathered: nothing is laid out and the release cancels.
  EXPECT_FALSE(dial.layOut({}, {}));
  // The release is far outside the dead radius, yet it cancels because no spiral was laid out.
  // Both hosts are still told to put their shades back.
  EXPECT_FALSE(dial.end(10, kFar));
  EXPECT_EQ(calendar->calls.back(), "position animated");
  EXPECT_EQ(list->calls.back(), "position animated");
  EXPECT_FALSE(dial.tracking());
}

TEST_F(WayBackDialTest, NoticesComeInnermostFirstAfterEveryValueIsStored) {
  startAt(40);
  std::vector<std::string> notices;
  // Declared after notices, so the tokens are destroyed before the vector their callbacks write
  // to.
  std::vector<ObservationToken> tokens;
  for (const char* key : {"dialSegment", "dialDate", "shadeDate", "atMarker"}) {
    // The key is captured by value because the loop variable ends with each pass while the
    // callback lives on.
    tokens.push_back(dial.observe(key, [&, key](const KeyValueChange& change) {
      notices.push_back(std::string(change.isPrior ? "will " : "did ") + key);
      if (!change.isPrior) {
        EXPECT_TRUE(dial.dialSegment().has_value());
        EXPECT_TRUE(dial.dialDate().has_value());
      }
    }, {.prior = true}));
  }
  ASSERT_TRUE(dial.layOut(layersAt(dates), {}));
  // shadeDate is missing because it was none before and stays none on the newest layer: an
  // unchanged key sends no notice. The will-change notices run outermost first, the reverse of the
  // did-change ones.
  EXPECT_EQ(notices, (std::vector<std::string>{"will dialSegment", "will dialDate", "will atMarker", "did atMarker",
                                               "did dialDate", "did dialSegment"}));
  notices.clear();
  dial.track(between(2, 0.5), kFar);  // off the mark: segment stays, the rest changes
  EXPECT_EQ(notices, (std::vector<std::string>{"will dialDate", "will shadeDate", "will atMarker", "did atMarker",
                                               "did shadeDate", "did dialDate"}));
}

TEST_F(WayBackDialTest, DialBetweenMarksInterpolatesAndSnapsAtMarks) {
  startAt(40);
  ASSERT_TRUE(dial.layOut(layersAt(dates), {}));
  EXPECT_EQ(dial.dialSegment(), 2u);
  EXPECT_TRUE(dial.atMarker());
  EXPECT_FALSE(dial.shadeDate());
  EXPECT_NEAR(markOf(2), 40, 1e-9);
  EXPECT_FALSE(dial.track(between(2, 0.5), 15)) << "the dead radius changes nothing";
  EXPECT_EQ(dial.dialSegment(), 2u);

  const auto pointer = dial.track(between(2, 0.25), kFar);
  ASSERT_TRUE(pointer);
  EXPECT_NEAR(pointer->angle, between(2, 0.25), 1e-9);
  EXPECT_FALSE(dial.atMarker());
  EXPECT_EQ(dial.dialSegment(), 2u);
  // A quarter of the 43200 s back from layer 2 is 10800 s before its date.
  const double expected = dates[2] + (dates[1] - dates[2]) * 0.25;
  EXPECT_NEAR(WayBackLayerInfo::secondsSinceReferenceDate(*dial.dialDate()), expected, 1e-3);
  EXPECT_EQ(dial.shadeDate(), dial.dialDate());
  EXPECT_TRUE(dial.timeFieldVisible()) << "half a day apart";
  // Layer 2 is newer than the dialled date and so already counts as shaded, although its segment
  // is only a quarter covered.
  EXPECT_EQ(dial.lastUnshadedLayer(), 1u);
  EXPECT_EQ(calendar->calls.front(), "bottom") << "the calendar's shade moves without animation";
  EXPECT_EQ(list->calls.front(), "bottom animated");
  EXPECT_GT(scrollRequests, 0);
  // Held by reference across the later tracks, so the same segments show their new shading after
  // each move.
  const auto& segments = dial.layout().layerSegments();
  EXPECT_NEAR(segments[2].shading(), 0.25, 1e-6);
  EXPECT_EQ(segments[1].shading(), 0);
  EXPECT_EQ(segments[0].shading(), 0);

  // On the older mark itself: snapped and pinned; the shade sits between, nearer it.
  const auto snapped = dial.track(markOf(1) + 0.001, kFar);
  ASSERT_TRUE(snapped);
  EXPECT_DOUBLE_EQ(snapped->angle, markOf(1));
  EXPECT_TRUE(dial.atMarker());
  EXPECT_EQ(dial.dialSegment(), 1u);
  EXPECT_EQ(dial.dialDate(), dateAt(dates[1]));
  const double shade = WayBackLayerInfo::secondsSinceReferenceDate(*dial.shadeDate());
  // The shade must fall after the dialled layer, or that layer would be shaded too, and at most
  // halfway to the next, here 21600 s.
  EXPECT_GT(shade, dates[1]);
  EXPECT_LE(shade, dates[1] + (dates[2] - dates[1]) / 2 + 1e-3);
  EXPECT_EQ(segments[2].shading(), 1);
  EXPECT_EQ(segments[1].shading(), 0);

  // Far between the two older layers (five days apart): the time field hides.
  dial.track(between(1, 0.5), kFar);
  EXPECT_FALSE(dial.atMarker());
  EXPECT_FALSE(dial.timeFieldVisible());

  // end tracks its own angle first, so the commit follows the release point on layer 1 and not the
  // last track between the marks.
  const auto commit = dial.end(markOf(1), kFar);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->firstLayer, 0);
  EXPECT_EQ(commit->lastLayer, 1);
  EXPECT_FALSE(dial.tracking());
}

TEST_F(WayBackDialTest, ReleaseAtTheStartingLayerCancelsAndPutsBothShadesBack) {
  startAt(0);
  ASSERT_TRUE(dial.layOut(layersAt(dates), {}));
  dial.track(between(2, 0.5), kFar);
  // What counts is where the release lands: having dialled away in between does not make a commit.
  EXPECT_FALSE(dial.end(markOf(2), kFar));
  EXPECT_EQ(calendar->calls.back(), "position animated");
  EXPECT_EQ(list->calls.back(), "position animated");
  // Detaching clears the dialled values and the segments, which leaves the dial ready for another
  // gesture.
  EXPECT_FALSE(dial.dialSegment());
  EXPECT_TRUE(dial.layout().layerSegments().empty());
}

TEST_F(WayBackDialTest, DiallingBeforeTheVisibleRangePushesAndRestoresTheTopShades) {
  calendar->topDate = dateAt(dates[1] - 10);
  startAt(90);
  // Layers 4 to 6 are laid out and 5 to 6 are visible, so the first unshaded position is 1.
  ASSERT_TRUE(dial.layOut(layersAt(dates, 4), {5, 6, false, true}));
  EXPECT_EQ(dial.firstUnshadedLayer(), 1u);
  turnTo(90, markOf(0), true);
  EXPECT_EQ(dial.dialSegment(), 0u);
  EXPECT_EQ(calendar->topDate, dateAt(dates[0] - 1)) << "pushed back before the dialled layer";
  EXPECT_EQ(list->topDate, dateAt(dates[0] - 1));
  turnTo(markOf(0), markOf(2), false);
  EXPECT_EQ(calendar->topDate, dateAt(dates[1] - 10)) << "restored";
  // The list had no top date of its own before the gesture; it receives the one saved from the
  // calendar.
  EXPECT_EQ(list->topDate, dateAt(dates[1] - 10));
  turnTo(markOf(2), markOf(0), true);
  const auto commit = dial.end(markOf(0), kFar);
  ASSERT_TRUE(commit);
  // Dialling before the visible range pulls its first layer down as well, so the range becomes 4
  // to 4 and not 5 to 4.
  EXPECT_EQ(commit->firstLayer, 4);
  EXPECT_EQ(commit->lastLayer, 4);
}

TEST_F(WayBackDialTest, AnOlderNewestVisibleLayerOpensWhereThePointerStarted) {
  startAt(-120);
  ASSERT_TRUE(dial.layOut(layersAt(dates), {0, 1, true, false}));
  EXPECT_EQ(dial.initialLayerSegment(), 1u);
  EXPECT_EQ(dial.dialSegment(), 1u);
  // Compared as a difference of directions, since -120 and 240 are the same angle.
  EXPECT_NEAR(DegreesDifference(markOf(1), -120), 0, 1e-6);
  // On opening, the shade sits exactly on the next newer layer's date, unlike after a snap, where
  // it lies between the two.
  EXPECT_EQ(dial.shadeDate(), dateAt(dates[2]));
}

// A single layer has no older neighbour to interpolate towards, so any angle ends on its mark.
TEST_F(WayBackDialTest, OneLayerAlwaysSnapsToItsMark) {
  startAt(10);
  ASSERT_TRUE(dial.layOut(layersAt({5e8}), {}));
  for (double angle : {10.0, 0.0, 45.0, 170.0, -100.0}) {
    dial.track(angle, kFar);
    EXPECT_TRUE(dial.atMarker()) << angle;
    EXPECT_EQ(dial.dialSegment(), 0u);
  }
  EXPECT_FALSE(dial.end(10, kFar)) << "the starting layer: nothing to commit";
}

TEST(SpiralWalkTest, AGapLeftByAPiecelessLayerEndsTheWalkAtTheNearerPiece) {
  SpiralLayout layout;
  layout.setBounds({0, 0, 900, 900});
  layout.setSizesForSide(900);
  // Layer 2 lies 1e-5 of a ring after layer 1: too short an arc for a piece.
  layout.layoutSegments(layersAt({1, 2, 3, 4}), {0.5, 0.8, 0.80001, 1.0}, 1);
  // Guards the premise: if layer 2 had a piece, there would be no gap to test.
  ASSERT_TRUE(layout.layerSegments()[2].segments().empty());
  const double older = layout.layerSegments()[1].endAngle();
  const double newer = layout.layerSegments()[3].startAngle();
  ASSERT_GT(DegreesDifference(older, newer), 0);
  // A quarter of the way from the newer piece to the older one. With the newer start at 100 and
  // the older end at 104, the gap angle is 101.
  const double gap = NormalizeDegrees(newer + DegreesDifference(older, newer) * 0.25);
  const size_t last = layout.spiralSegments().size() - 1;
  // Starting from either end of the piece list crosses the gap in both directions, and the answer
  // must be the same.
  for (size_t from : {size_t(0), last}) {
    const SpiralLayout::Reach reach = layout.walkToAngle(from, gap);
    EXPECT_FALSE(reach.inside);
    EXPECT_EQ(layout.spiralSegments()[reach.piece].layer, 3u) << "nearer the newer piece";
  }
}

}  // namespace
}  // namespace kavrell
