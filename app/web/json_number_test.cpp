// The answers' number and text writers: every finite double reads back as the same bits, whole
// numbers go out as the JSON library writes them, the exact writer and the text writer write what
// the library writes to the byte, and what is not a number goes out as null.
#include "app/web/json_number.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

std::string written(double x) {
  std::string out;
  web::write_number(out, x);
  return out;
}

TEST(JsonNumber, ReadsBackAsTheSameDouble) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          -3.0,
                          0.1,
                          1.0 / 3.0,
                          -2.5e-7,
                          0.0001,
                          123456.789,
                          999999999999999.0,
                          1e15,
                          -1e15,
                          123456789012345680.0,
                          1e300,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          9007199254740993.0};
  for (double x : cases) {
    const std::string text = written(x);
    SCOPED_TRACE(text);
    const nlohmann::json back = nlohmann::json::parse(text);
    ASSERT_TRUE(back.is_number());
    const double y = back.get<double>();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "not the same bits";
    // Whole numbers the library writes with a point stay as it writes them.
    if (std::fabs(x) < 1e15 && x == std::floor(x)) {
      EXPECT_EQ(text, nlohmann::json(x).dump());
    }
  }
}

TEST(JsonNumber, NotANumberIsNull) {
  for (double x : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(written(x), "null");
  std::string out = "[";
  web::write_number(out, std::optional<double>());
  out += ',';
  web::write_number(out, std::optional<double>(2.0));
  EXPECT_EQ(out, "[null,2.0");
}

TEST(JsonNumber, ExactWritersWriteTheLibrarysText) {
  const double numbers[] = {0.0, -0.0, 1.0, 0.1, 1.0 / 3.0, -2.5e-7, 0.0001, 0.00012, 1e-5, 123456.789,
                            1e15, 1e16, 1.5e17, 9007199254740993.0, 1e300, std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min(), 2201.6800000000003, -7.1e-3};
  for (double x : numbers) {
    std::string out;
    web::write_library_number(out, x);
    EXPECT_EQ(out, nlohmann::json(x).dump());
  }
  std::string inf;
  web::write_library_number(inf, std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf, "null");
  const std::string texts[] = {"", "gross_sales", "2026-05-01", "セール", "a\"b", "back\\slash", "tab\there",
                               std::string("nul\0in", 6), "\x7f", "bad \xff byte", "cut \xe3\x82", "over \xc0\xaf",
                               "surrogate \xed\xa0\x80", "four \xf0\x9f\x98\x80", "above \xf4\x90\x80\x80"};
  for (const std::string& t : texts) {
    std::string out;
    web::write_string(out, t);
    EXPECT_EQ(out, nlohmann::json(t).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

}  // namespace
