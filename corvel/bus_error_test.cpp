/*
 * Checks how bus errors are built, worded and converted, without a broker or a socket. Most tests
 * walk a table, so a new error kind needs a row in the text, result-code and RPC tables. The
 * conversions are deliberately uneven: the kind byte goes out unchanged as a result code, yet some
 * codes come back as a different kind, and the RPC form drops the message. Two small error
 * categories replace Asio's, which lets the system-error conversion be tried without including
 * Asio here.
 */
#include "corvel/bus_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace corvel {
namespace {

TEST(BusError, KindTextsAndDisplay) {
  struct Case {
    BusErrorKind kind;
    const char* text;
  } cases[] = {
      {BusErrorKind::ClientNotRegistered, "Client not registered"},
      {BusErrorKind::Data, "Data Error"},
      {BusErrorKind::Io, "I/O Error"},
      {BusErrorKind::Other, "Error"},
      {BusErrorKind::NotSupported, "Feature not supported"},
      {BusErrorKind::Busy, "Busy"},
      {BusErrorKind::NotDelivered, "Frame not delivered"},
      {BusErrorKind::Timeout, "Timeout"},
      {BusErrorKind::Access, "Access denied"},
      {BusErrorKind::Eof, "Eof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BusError(c.kind).display(), c.text);
    EXPECT_EQ(fmt::format("{}", c.kind), c.text);
  }
  EXPECT_EQ(BusError(BusErrorKind::Data, "broken frame").display(), "Data Error: broken frame");
  // An empty message still counts as present, so the separator is printed; only an absent message
  // leaves the kind's text alone.
  EXPECT_EQ(BusError(BusErrorKind::Data, "").display(), "Data Error: ");
  EXPECT_EQ(fmt::format("{}", BusError(BusErrorKind::Io, "x")), "I/O Error: x");
}

TEST(BusError, ResultCodesMapToKinds) {
  struct Case {
    uint8_t code;
    BusErrorKind kind;
  } cases[] = {
      {0x71, BusErrorKind::ClientNotRegistered},
      {0x72, BusErrorKind::Data},
      {0x73, BusErrorKind::Io},
      {0x74, BusErrorKind::Other},
      {0x75, BusErrorKind::NotSupported},
      {0x76, BusErrorKind::Busy},
      {0x77, BusErrorKind::NotDelivered},
      {0x78, BusErrorKind::Other},  // never Timeout
      {0x79, BusErrorKind::Access},
      {0x00, BusErrorKind::Other},
      {0xFF, BusErrorKind::Other},  // never Eof
  };
  for (const auto& c : cases) {
    auto r = decode_result(c.code);
    // Must stop the test on a success, because the next check reads the error, which a successful
    // result does not hold.
    ASSERT_FALSE(r) << int(c.code);
    EXPECT_EQ(r.error(), BusError(c.kind)) << int(c.code);  // an Acknowledge's error has no message
  }
  EXPECT_TRUE(decode_result(RESULT_OK));
  EXPECT_EQ(result_code(BusErrorKind::NotDelivered), 0x77);
}

// Stands in for Asio's category of miscellaneous errors, whose value 2 is the end of a stream.
class FakeAsioMisc : public std::error_category {
 public:
  // `from_io` recognises the category by this exact text together with the value 2, so the name
  // has to match character for character.
  const char* name() const noexcept override { return "asio.misc"; }
  std::string message(int) const override { return "End of file"; }
};

// Stands in for Asio's system category, which carries errno values without mapping them to the
// portable conditions.
class FakeAsioSystem : public std::error_category {
 public:
  // With no mapping overridden, a code of this category never equals `std::errc::broken_pipe`;
  // EPIPE and ECONNRESET become Eof only through the comparison by name and value.
  const char* name() const noexcept override { return "asio.system"; }
  std::string message(int e) const override { return std::strerror(e); }
};

TEST(BusError, FromIoTellsEndOfStreamFromOtherFailures) {
  // Static because an `error_code` only points to its category, which must outlive each code made
  // from it.
  static const FakeAsioMisc misc;
  static const FakeAsioSystem asio_system;
  for (const std::error_code ec :
       {std::error_code(EPIPE, std::system_category()),
        std::error_code(ECONNRESET, std::system_category()), std::error_code(2, misc),
        std::error_code(EPIPE, asio_system), std::error_code(ECONNRESET, asio_system)}) {
    EXPECT_EQ(BusError::from_io(ec), BusError(BusErrorKind::Eof)) << ec.message();
  }
  // A refused connection is an errno value too, but not one of the two that mean the peer is gone,
  // so it stays Io and keeps its category's text.
  for (const std::error_code refused : {std::error_code(ECONNREFUSED, std::system_category()),
                                        std::error_code(ECONNREFUSED, asio_system)}) {
    EXPECT_EQ(BusError::from_io(refused), BusError(BusErrorKind::Io, refused.message()));
  }
  // The category's name alone is not enough: value 1 of it is an ordinary failure.
  EXPECT_EQ(BusError::from_io(std::error_code(1, misc)).kind, BusErrorKind::Io);
}

TEST(BusError, FromUtf8CarriesTheDecodingText) {
  const uint8_t bad[] = {'a', 0xFF};
  // 0xE2 opens a three-byte sequence and only two bytes are there, so the input is cut short at
  // index 2 rather than invalid.
  const uint8_t cut[] = {'a', 'b', 0xE2, 0x82};
  EXPECT_EQ(BusError::from_utf8(*orn::check_utf8(bad)),
            BusError(BusErrorKind::Data, "invalid utf-8 sequence of 1 bytes from index 1"));
  EXPECT_EQ(BusError::from_utf8(*orn::check_utf8(cut)),
            BusError(BusErrorKind::Data, "incomplete utf-8 byte sequence from index 2"));
}

TEST(BusError, BecomesAnIoErrorInsideAProcess) {
  const orn::Error t = from_bus_error(BusError(BusErrorKind::Timeout));
  EXPECT_EQ(t.kind, orn::ErrorKind::IOError);
  EXPECT_EQ(t.message, "Timeout");
  EXPECT_EQ(from_bus_error(BusError(BusErrorKind::Data, "broken frame")).display(),
            "IO error: Data Error: broken frame");
}

// Worked through for Data: 0x72 is 114, and -32000 - 114 gives -32114. The largest kind byte, 255,
// gives -32255, which still fits an `int16_t`.
TEST(BusError, CrossesRpcAsMinus32000MinusItsKind) {
  struct Case {
    BusErrorKind kind;
    int16_t code;
    // The kind the common error takes when the code is read back; Eof has none of its own there
    // and comes back as Other.
    orn::ErrorKind read_back;
  } cases[] = {
      {BusErrorKind::ClientNotRegistered, -32113, orn::ErrorKind::BusClientNotRegistered},
      {BusErrorKind::Data, -32114, orn::ErrorKind::BusData},
      {BusErrorKind::Io, -32115, orn::ErrorKind::BusIo},
      {BusErrorKind::Other, -32116, orn::ErrorKind::BusOther},
      {BusErrorKind::NotSupported, -32117, orn::ErrorKind::BusNotSupported},
      {BusErrorKind::Busy, -32118, orn::ErrorKind::BusBusy},
      {BusErrorKind::NotDelivered, -32119, orn::ErrorKind::BusNotDelivered},
      {BusErrorKind::Timeout, -32120, orn::ErrorKind::BusTimeout},
      {BusErrorKind::Access, -32121, orn::ErrorKind::BusAccess},
      {BusErrorKind::Eof, -32255, orn::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    // The message never crosses.
    const RpcError r = to_rpc_error(BusError(c.kind, "lost"));
    EXPECT_EQ(r, (RpcError{c.code, std::nullopt}));
    const orn::Error back = orn::Error::from_rpc_error(r);
    EXPECT_EQ(back, orn::Error(c.read_back)) << c.code;
  }
  EXPECT_EQ(RPC_CODE_TIMEOUT, -32120);
  EXPECT_EQ(RPC_CODE_CLOSED, -32255);
}

}  // namespace
}  // namespace corvel
