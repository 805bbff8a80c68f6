/*
 * Pins the coordinate arithmetic with hand-computed numbers, mostly for a 1080 by 2400 display
 * shown at a third of a point per pixel. Straight and turned mappings are checked separately, then
 * MapToDevice's choice between them. Many results are compared as JSON text, which covers `sure`,
 * the size, the area and an absent `theta` in one comparison.
 */
#include "integrations/lib/coords.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bridge/decode.h"
#include "integrations/lib/as_text_test.h"
#include "js/json.h"

namespace kst::integrations::lib {
namespace {

// -0.5 and -0.51 sit on either side of the step: adding 0.5 gives 0 and -0.01, whose floors are 0
// and -1. The unreadable numbers cover trailing text, a value beyond double's range and empty
// input.
TEST(CoordsTest, Rounding) {
  const struct {
    double in, want;
  } cases[] = {{10.5, 11}, {-0.5, 0}, {-0.51, -1}, {2.49, 2}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfUp(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isnan(JsNumber("1.5x")));
  EXPECT_TRUE(std::isnan(JsNumber("1e999")));
  EXPECT_TRUE(std::isnan(JsNumber("")));
  EXPECT_EQ(JsNumber("-9.8e0"), -9.8);
}

TEST(CoordsTest, StraightMappings) {
  const Size phone{1080, 2400};
  const struct {
    std::string name;
    Point point;
    Rect area;
    Size size;
    std::string want;
  } cases[] = {
      {"equal ratios are sure",
       {180, 400},
       {0, 0, 360, 800},
       phone,
       R"({"x":540,"y":1200,"sure":true,"size":{"w":1080,"h":2400},"area":{"x":0,"y":0,"w":360,"h":800}})"},
      {"ratios 11 % apart are not",
       {200, 400},
       {0, 0, 400, 800},
       phone,
       R"({"x":540,"y":1200,"sure":false,"size":{"w":1080,"h":2400},"area":{"x":0,"y":0,"w":400,"h":800}})"},
      {"a landscape area turns a portrait size",
       {100, 50},
       {0, 0, 800, 360},
       phone,
       R"({"x":300,"y":150,"sure":true,"size":{"w":2400,"h":1080},"area":{"x":0,"y":0,"w":800,"h":360}})"},
      {"a point outside maps but is not sure",
       {-10, 900},
       {0, 0, 360, 800},
       phone,
       R"({"x":-30,"y":2700,"sure":false,"size":{"w":1080,"h":2400},"area":{"x":0,"y":0,"w":360,"h":800}})"},
      {"the right edge is outside",
       {360, 10},
       {0, 0, 360, 800},
       phone,
       R"({"x":1080,"y":30,"sure":false,"size":{"w":1080,"h":2400},"area":{"x":0,"y":0,"w":360,"h":800}})"},
      {"an area without width", {0, 0}, {0, 0, 0, 800}, phone, "null"},
      {"a size without height", {0, 0}, {0, 0, 360, 800}, {1080, 0}, "null"},
  };
  // The expected pixels follow from the share of the area. In the landscape case 100 / 800 of 2400
  // is 300 and 50 / 360 of 1080 is 150; without swapping the size, x would be 135.
  for (const auto& c : cases) {
    EXPECT_EQ(Json(ToDevice(c.point, c.area, c.size)), c.want) << c.name;
  }
  EXPECT_EQ(Json(ToDevice(std::nullopt, Rect{0, 0, 1, 1}, phone)), "null");

  // The element's rectangle is tried first; when it is not sure the
  // window's content answers; with neither sure, the first result, not
  // sure.
  const Rect element{0, 0, 400, 800};
  const Rect content{0, 0, 360, 800};
  // The area's width tells which rectangle answered: the element is 400 wide and misses the ratio,
  // the content is 360 wide and fits.
  EXPECT_EQ(BestDeviceMapping(Point{10, 10}, {element, content}, phone)->area.w,
            360);
  // A missing rectangle is passed over and does not end the search, so the element after it still
  // gives a result.
  std::optional<Mapping> unsure =
      BestDeviceMapping(Point{10, 10}, {std::nullopt, element}, phone);
  ASSERT_TRUE(unsure);
  EXPECT_FALSE(unsure->sure);
  EXPECT_EQ(unsure->area.w, 400);
  EXPECT_FALSE(BestDeviceMapping(Point{10, 10}, {std::nullopt}, phone));

  EXPECT_EQ(DeviceToScreen(Box{540, 1200, 1080, 1500}, content, phone).x, 180);
  // Each side shrinks to a third: 540 and 1200 become 180 and 400, and the 540 by 300 pixel box
  // becomes 180 by 100 points.
  const Rect back = DeviceToScreen(Box{540, 1200, 1080, 1500}, content, phone);
  EXPECT_EQ(js::Stringify(bridge::Encode(back)),
            R"({"x":180,"y":400,"w":180,"h":100})");
}

TEST(CoordsTest, TurnedMappingsRoundTrip) {
  // A display of 1080 by 2400 pixels at a third of a point per pixel:
  // upright in a 360 by 800 area, sideways in an 800 by 360 one.
  const Size size{1080, 2400};
  const Rect upright{100, 50, 360, 800};
  const Rect sideways{100, 50, 800, 360};
  const Box box{300, 600, 600, 1200};
  for (int theta : {0, 90, 180, 270}) {
    // The area takes the shape of the turned picture; otherwise the ratios would disagree and the
    // centre could not be sure.
    const Rect area = theta % 180 == 0 ? upright : sideways;
    const Rect screen = DeviceToScreenTurned(box, area, size, theta);
    // The box is 300 by 600 pixels, so 100 by 200 points. The product holds whichever side ends up
    // horizontal.
    EXPECT_EQ(screen.w * screen.h, 100 * 200) << theta;
    // The rectangle's centre comes back to the box's centre, surely, and
    // its corners to corners of the box.
    std::optional<Mapping> centre =
        ToDeviceTurned(Point{screen.x + screen.w / 2, screen.y + screen.h / 2},
                       area, size, theta);
    ASSERT_TRUE(centre) << theta;
    EXPECT_TRUE(centre->sure) << theta;
    EXPECT_EQ(centre->theta, theta);
    EXPECT_EQ(centre->x, 450) << theta;
    EXPECT_EQ(centre->y, 900) << theta;
    // The screen's top left corner need not be the box's own. At 90 degrees it is (500, 150),
    // which maps back to x = 300 and y = 1200, the box's left edge and its bottom one. That is why
    // either edge is accepted on each axis.
    for (const Point& corner :
         {Point{screen.x, screen.y},
          Point{screen.x + screen.w, screen.y + screen.h}}) {
      std::optional<Mapping> m = ToDeviceTurned(corner, area, size, theta);
      ASSERT_TRUE(m) << theta;
      EXPECT_TRUE(m->x == box.x1 || m->x == box.x2) << theta << " " << m->x;
      EXPECT_TRUE(m->y == box.y1 || m->y == box.y2) << theta << " " << m->y;
    }
  }
  // At 90 the display's top edge lies along the area's right side.
  const Rect a = sideways;
  const double k = a.w / size.h;
  // The area's top right corner is the display's origin at this angle. It lies on the excluded
  // right edge, so the mapping is exact but not sure.
  EXPECT_EQ(
      Json(ToDeviceTurned(Point{a.x + a.w, a.y}, a, size, 90)),
      R"({"x":0,"y":0,"sure":false,"size":{"w":1080,"h":2400},"area":{"x":100,"y":50,"w":800,"h":360},"theta":90})");
  // The opposite corner, bottom left on the screen, reaches the display's full extent: 360 and 800
  // points at a third of a point per pixel give 1080 and 2400.
  std::optional<Mapping> far =
      ToDeviceTurned(Point{a.x, a.y + a.h}, a, size, 90);
  EXPECT_EQ(far->x, RoundHalfUp(a.h / k));
  EXPECT_EQ(far->y, RoundHalfUp(a.w / k));
  EXPECT_FALSE(ToDeviceTurned(Point{0, 0}, Rect{0, 0, 0, 1}, size, 0));
}

TEST(CoordsTest, MapToDeviceUsesTheTurnOnlyWithAWindow) {
  const Size reported{1080, 2400};
  Where where;
  where.point = Point{120, 100};
  where.window_rect = Rect{100, 50, 360, 828};  // content 360 by 800
  // The display rotated once, the window not turned on the desk: a 2400
  // by 1080 display drawn a quarter turn round in the portrait content.
  std::optional<Mapping> m = MapToDevice(reported, where, View{0, 1});
  // The content starts at y = 78, below the title bar, so the point is 20 across and 22 down. At a
  // third of a point per pixel, x is 22 * 3 = 66 and y is (360 - 20) * 3 = 1020. The size is the
  // rotated one, 2400 by 1080.
  EXPECT_EQ(
      Json(m),
      R"({"x":66,"y":1020,"sure":true,"size":{"w":2400,"h":1080},"area":{"x":100,"y":78,"w":360,"h":800},"theta":90})");
  // Without a turn, or without a window, the straight best mapping.
  EXPECT_EQ(MapToDevice(reported, where, View{std::nullopt, 1})->theta,
            std::nullopt);
  Where no_window;
  no_window.point = Point{10, 10};
  no_window.rect = Rect{0, 0, 360, 800};
  // The turn of 90 is known here, but with no window there is no content to turn in, so the
  // element's rectangle is mapped straight and `theta` stays unset.
  m = MapToDevice(reported, no_window, View{90, 0});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->theta, std::nullopt);
  EXPECT_TRUE(m->sure);
  // Without a reported display size there is nothing to scale to, even though the point and
  // rectangle are present.
  EXPECT_FALSE(MapToDevice(std::nullopt, no_window, std::nullopt));
}

// The equal readings show that y decides a tie. For "1.2.3" the pattern matches but the number is
// NaN, so both comparisons with x are false and the last branch gives 270. An answer that does not
// match the pattern at all gives 0.
TEST(CoordsTest, TurnFromGravity) {
  const struct {
    std::string reading;
    int want;
  } cases[] = {
      {"acceleration = -9.8:0.3:0", 90}, {"acceleration = 9.8:-0.2:0", 270},
      {"acceleration = 0:-9.8:0", 180},  {"acceleration=0:9.8:0.1", 0},
      {"acceleration = 5:5:0", 0},       {"acceleration = -5:-5:0", 180},
      {"acceleration = 1.2.3:0:0", 270},  // x unreadable
      {"KO: unknown sensor", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TurnFromGravity(c.reading), c.want) << c.reading;
  }
}

}  // namespace
}  // namespace kst::integrations::lib
