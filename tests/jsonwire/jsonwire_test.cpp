/*
 * Checks how a JSON value is written to a stream as one line, with a schema number put first in
 * objects that lack one. Most cases compare the exact text; the last two cover values and streams
 * that fail.
 */
#include "jsonwire/jsonwire.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace velk::jsonwire {
namespace {

template <typename J>
std::string written(const J& value) {
  std::ostringstream out;
  base::Error err = WriteResponse(out, value);
  EXPECT_FALSE(err) << err.message();
  return out.str();
}

TEST(WriteResponse, SchemaFirstInObjectsOnly) {
  EXPECT_EQ(written(base::Json::object()), "{\"_schema\":1}\n");
  EXPECT_EQ(written(base::Json{{"b", 2}, {"a", 1}}), "{\"_schema\":1,\"a\":1,\"b\":2}\n");
  // An ordered record keeps insertion order, so "z" stays before "a", while plain Json sorts its
  // keys. The nested object gets no schema number.
  base::OrderedJson record = base::OrderedJson::object();
  record["z"] = "<tag>";
  record["a"] = base::OrderedJson{{"inner", true}};
  EXPECT_EQ(written(record),
            "{\"_schema\":1,\"z\":\"\\u003ctag\\u003e\",\"a\":{\"inner\":true}}\n");
  EXPECT_EQ(written(base::Json::array({1, 2})), "[1,2]\n");
  EXPECT_EQ(written(base::Json()), "null\n");
  EXPECT_EQ(written(base::Json("x&y")), "\"x\\u0026y\"\n");
}

TEST(WriteResponse, RecordWithItsOwnSchemaGetsNoSecond) {
  base::OrderedJson record = base::OrderedJson::object();
  record["_schema"] = 1;
  record["ok"] = true;
  EXPECT_EQ(written(record), "{\"_schema\":1,\"ok\":true}\n");
  // An existing number is kept as it is, even when it is not 1.
  EXPECT_EQ(written(base::Json{{"_schema", 2}, {"a", 1}}), "{\"_schema\":2,\"a\":1}\n");
}

TEST(WriteResponse, NothingWrittenForAnUnencodableValue) {
  std::ostringstream out;
  // JSON has no form for NaN. The error must come before the first byte is written.
  base::Error err = WriteResponse(out, base::Json{{"x", std::nan("")}});
  EXPECT_TRUE(err);
  EXPECT_EQ(out.str(), "");
}

TEST(WriteResponse, ReportsAFailedStream) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(WriteResponse(out, base::Json::object()));
}

}  // namespace
}  // namespace velk::jsonwire
