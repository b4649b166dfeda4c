/*
 * Pins the exact text that prettyJson and compactJson write, and checks that parseJson reads
 * compact text back and reports malformed input through an empty result, not an exception.
 */
#include <gtest/gtest.h>

#include "models/JsonCoding.h"
#include "models/JsonText.h"

namespace qb {
namespace {

TEST(JsonTextTest, PrettyFormSortsKeysIndentsAndEscapesSlashes) {
    Json value = Json::object();
    value["zeta"] = Json::array({1, "a/b"});
    value["alpha"] = Json::object();
    value["empty"] = Json::array();
    value["nested"] = {{"b", true}, {"a", nullptr}};
    value["num"] = 2.5;
    // A double without a fraction must print as a whole number, 787000000 and not 787000000.0,
    // while 2.5 above keeps its fraction.
    value["whole"] = 787000000.0;
    EXPECT_EQ(prettyJson(value),
              "{\n"
              "  \"alpha\" : {},\n"
              "  \"empty\" : [],\n"
              "  \"nested\" : {\n"
              "    \"a\" : null,\n"
              "    \"b\" : true\n"
              "  },\n"
              "  \"num\" : 2.5,\n"
              "  \"whole\" : 787000000,\n"
              "  \"zeta\" : [\n"
              "    1,\n"
              "    \"a\\/b\"\n"
              "  ]\n"
              "}");
}

TEST(JsonTextTest, CompactFormKeepsInsertionOrder) {
    Json value = Json::object();
    value["b"] = "x\"y\\z\n\x01";
    value["a"] = -3;
    value["c"] = "zażółć";
    EXPECT_EQ(compactJson(value), "{\"b\":\"x\\\"y\\\\z\\n\\u0001\",\"a\":-3,\"c\":\"zażółć\"}");
}

TEST(JsonTextTest, DoublesRoundTripExactly) {
    for (double d : {0.1, 787654321.123456, -1e-7, 1e20, 978307200.0}) {
        const auto parsed = parseJson(compactJson(Json(d)));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->get<double>(), d);
    }
}

TEST(JsonTextTest, ParseRejectsMalformedTextWithoutThrowing) {
    EXPECT_FALSE(parseJson("{\"a\":"));
    EXPECT_FALSE(parseJson(""));
    // An empty array is a successful parse; the check looks at the optional, not at the content.
    EXPECT_TRUE(parseJson("[]"));
}

}  // namespace
}  // namespace qb
