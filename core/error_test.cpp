/*
 * Pins the error tables: display text for each payload shape, the wire code of every variant, the
 * diagnostic forms, and the wire and diagnostic names of codes together with the order their array
 * lookups depend on.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace kvib {
namespace {

// Includes an empty text, which leaves nothing after the colon, a payload equal to literal text
// already in the template, and the largest 64-bit count, printed in full as 18446744073709551615.
TEST(Error, DisplayTextsFillTheirTemplates) {
  struct Case {
    Error error;
    std::string display;
  } cases[] = {
      {Error::SizeMismatch(10, 0), "size mismatch: expected 10, actual 0"},
      {Error::Io("open failed"), "I/O error: open failed"},
      {Error::Protocol("job_id is empty"), "helper protocol error: job_id is empty"},
      {Error::CatalogInvalid(""), "catalog validation failed: "},
      {Error::VerifyMismatch("aa", "bb"), "write verify mismatch: expected aa, actual bb"},
      {Error::WriteStoppedBeforeDeviceOpen(), "write prepared; raw device open is not enabled"},
      {Error::UpdateFeedForbidden("/update/zelkor/"),
       "URL uses the device update feed; ISO catalog must not use /update/zelkor/: /update/zelkor/"},
      {Error::SizeMismatch(UINT64_MAX, 1), "size mismatch: expected 18446744073709551615, actual 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

// Variants that share a wire code are listed too: several catalog, network and platform errors
// collapse to protocol, and WriteForbiddenInP1 travels as write_forbidden_in_p2b.
TEST(Error, CodeMapCoversEveryVariant) {
  struct Case {
    Error error;
    ErrorCode code;
  } cases[] = {
      {Error::CatalogParse("x"), ErrorCode::Protocol},
      {Error::Io("x"), ErrorCode::Protocol},
      {Error::DeviceRejected("x"), ErrorCode::Protocol},
      {Error::WriteForbiddenInP1(), ErrorCode::WriteForbiddenInP2b},
      {Error::WriteForbiddenInP2b(), ErrorCode::WriteForbiddenInP2b},
      {Error::RealWriteNotEnabled(), ErrorCode::RealWriteNotEnabled},
      {Error::WriteCancelled(), ErrorCode::WriteCancelled},
      {Error::ImageHashMismatch("a", "b"), ErrorCode::ImageHashMismatch},
      {Error::VerifyMismatch("a", "b"), ErrorCode::VerifyMismatch},
      {Error::Protocol("x"), ErrorCode::Protocol},
      {Error::PlatformEnumForbiddenInP1(), ErrorCode::Protocol},
      {Error::PlatformEnumUnavailable(), ErrorCode::Protocol},
      {Error::DeviceGone(), ErrorCode::DeviceGone},
      {Error::DeviceIdentityMismatch(), ErrorCode::DeviceIdentityMismatch},
      {Error::DeviceAmbiguous(), ErrorCode::DeviceAmbiguous},
      {Error::RejectedSystem(), ErrorCode::RejectedSystem},
      {Error::RejectedNotUsb(), ErrorCode::RejectedNotUsb},
      {Error::KeyGenForbiddenInP1(), ErrorCode::Protocol},
      {Error::SignatureUnverifiedInP1(), ErrorCode::Protocol},
      {Error::ElevationDenied(), ErrorCode::ElevationDenied},
      {Error::WriteStoppedBeforeDeviceOpen(), ErrorCode::WriteStoppedBeforeDeviceOpen},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.code(), c.code) << c.error.debug();
  EXPECT_EQ(variant_name(Error::Kind::WriteStoppedBeforeDeviceOpen), "WriteStoppedBeforeDeviceOpen");
  // Ordinal 29 pins WriteStoppedBeforeDeviceOpen as the last of the 30 variants, so moving it or
  // adding a row before it changes the number.
  EXPECT_EQ(static_cast<int>(Error::Kind::WriteStoppedBeforeDeviceOpen), 29);
}

TEST(Error, DiagnosticForms) {
  EXPECT_EQ(Error::DeviceGone().debug(), "DeviceGone");
  // Text payloads are quoted with their inner quotes escaped; count payloads appear as bare
  // numbers.
  EXPECT_EQ(Error::Io("a \"b\"").debug(), R"(Io("a \"b\""))");
  EXPECT_EQ(Error::SizeMismatch(10, 0).debug(), "SizeMismatch { expected: 10, actual: 0 }");
  EXPECT_EQ(Error::ImageHashMismatch("a", "b").debug(), R"(ImageHashMismatch { expected: "a", actual: "b" })");
}

TEST(ErrorCode, WireAndDiagnosticNames) {
  EXPECT_EQ(wire_name(ErrorCode::WriteStoppedBeforeDeviceOpen), "write_stopped_before_device_open");
  EXPECT_EQ(render(ErrorCode::DeviceGone), "DeviceGone");
  EXPECT_EQ(error_code_from_wire("device_gone"), ErrorCode::DeviceGone);
  // Lookup is exact: neither the CamelCase form nor a differently capitalised wire name is
  // accepted.
  EXPECT_EQ(error_code_from_wire("DeviceGone"), std::nullopt) << "a diagnostic name is not a wire name";
  EXPECT_EQ(error_code_from_wire("Device_gone"), std::nullopt);
  // Each row's code must equal its index, because wire_name and render index the array by ordinal
  // rather than searching it.
  for (std::size_t i = 0; i < error_code_names.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(error_code_names[i].code), i);
}

}  // namespace
}  // namespace kvib
