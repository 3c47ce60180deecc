#include "orn-common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "orn-common/utf8.h"

namespace orn {
namespace {

TEST(ErrorKind, EveryCodeMapsToItselfAndOthersReadAsOther) {
  const int16_t codes[] = {-32001, -32002, -32004, -32005, -32006, -32007, -32008, -32009,
                           -32010, -32011, -32012, -32013, -32014, -32015, -32016, -32017,
                           -32018, -32022, -32113, -32114, -32115, -32116, -32117, -32118,
                           -32119, -32120, -32121, -32601, -32602};
  for (int16_t c : codes) EXPECT_EQ(error_code(error_kind_from_code(c)), c) << c;
  EXPECT_EQ(error_kind_from_code(-32003), ErrorKind::Other);
  EXPECT_EQ(error_kind_from_code(0), ErrorKind::Other);
  EXPECT_EQ(error_kind_from_code(-32019), ErrorKind::Other);
  EXPECT_EQ(error_kind_from_code(-32255), ErrorKind::Other);
  EXPECT_EQ(error_kind_from_code(-32602), ErrorKind::InvalidParameter);
  EXPECT_EQ(error_kind_from_code(-32601), ErrorKind::MethodNotFound);
}

TEST(Error, DisplayAndDebugForms) {
  struct Case {
    Error e;
    const char* display;
    const char* debug;
  } cases[] = {
      {Error(ErrorKind::AccessDenied), "Access denied", "Error { kind: AccessDenied, message: None }"},
      {Error::access("no key"), "Access denied: no key",
       "Error { kind: AccessDenied, message: Some(\"no key\") }"},
      {Error(ErrorKind::Timeout, ""), "Timed out: ", "Error { kind: Timeout, message: Some(\"\") }"},
      {Error::invalid_data("a\"b\\c\nd\x01"), "Invalid data: a\"b\\c\nd\x01",
       "Error { kind: InvalidData, message: Some(\"a\\\"b\\\\c\\nd\\u{1}\") }"},
      {Error(ErrorKind::OrnHIAuthenticationRequired), "OrnHI authentication required",
       "Error { kind: OrnHIAuthenticationRequired, message: None }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.e), c.display);
  }
}

TEST(Error, NamedConstructorsSetTheirKinds) {
  EXPECT_EQ(Error::not_found("x").kind, ErrorKind::ResourceNotFound);
  EXPECT_EQ(Error::failed("x").kind, ErrorKind::FunctionFailed);
  EXPECT_EQ(Error::unsupported("x").kind, ErrorKind::Unsupported);
  EXPECT_EQ(Error::invalid_params("x").kind, ErrorKind::InvalidParameter);
  EXPECT_EQ(Error::busy("x").kind, ErrorKind::ResourceBusy);
}

TEST(Error, RpcErrorRoundTrip) {
  auto r = Error(ErrorKind::NotReady).into_rpc_error();
  EXPECT_EQ(r.code, -32005);
  ASSERT_TRUE(r.data.has_value());
  EXPECT_TRUE(r.data->empty());

  auto r2 = Error::invalid_data("twelve bytes").into_rpc_error();
  EXPECT_EQ(r2.code, -32009);
  EXPECT_EQ(std::string(r2.data->begin(), r2.data->end()), "twelve bytes");

  std::string msg = "late";
  auto e = Error::from_rpc_error({-32120, std::vector<uint8_t>(msg.begin(), msg.end())});
  EXPECT_EQ(e.kind, ErrorKind::BusTimeout);
  EXPECT_EQ(e.display(), "Bus timed out: late");

  EXPECT_EQ(Error::from_rpc_error({-32255, std::nullopt}).display(), "Other");
  EXPECT_EQ(Error::from_rpc_error({-32009, std::vector<uint8_t>{0xff, 0xfe}}).display(),
            "Invalid data: ");
  EXPECT_EQ(Error::from_rpc_error({-32009, std::vector<uint8_t>{}}).display(), "Invalid data: ");
}

TEST(Error, FromIoErrorUsesTheSystemText) {
  auto e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind, ErrorKind::IOError);
  EXPECT_EQ(e.display(), "IO error: No such file or directory");
}

TEST(Utf8, PositionDetail) {
  struct Case {
    std::string in;
    const char* text;  // nullptr: valid
  } cases[] = {
      {"", nullptr},
      {"plain ascii text, long enough for the fast path", nullptr},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", nullptr},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"12345678\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const auto& c : cases) {
    auto err = check_utf8(c.in);
    if (!c.text) {
      EXPECT_FALSE(err.has_value()) << c.in;
    } else {
      ASSERT_TRUE(err.has_value()) << c.text;
      EXPECT_EQ(err->display(), c.text);
    }
  }
}

}  // namespace
}  // namespace orn
